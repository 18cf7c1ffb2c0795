// main of the plug-in harness: re-runs the program inside a private mount namespace
// when it runs as root, then sets up the helper's place there and runs the tests.
#include "HarnessEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kNamespaceMark = "QP_PLUGIN_HARNESS_NS";
constexpr const char* kHelperPath = "/usr/lib/qxvchelper";

bool g_ready = false;
bool g_bound = false;
std::string g_problem = "not running as root";

bool fail(const std::string& what) {
    g_problem = what + ": " + std::strerror(errno);
    return false;
}

bool setUpHelperPlace() {
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return fail("mount tmpfs on /tmp");
    }
    if (mkdir("/tmp/qp-overlay-upper", 0755) != 0 || mkdir("/tmp/qp-overlay-work", 0755) != 0) {
        return fail("mkdir overlay dirs");
    }
    if (mount("overlay", "/usr/lib", "overlay", 0,
              "lowerdir=/usr/lib,upperdir=/tmp/qp-overlay-upper,workdir=/tmp/qp-overlay-work") != 0) {
        return fail("mount overlay on /usr/lib");
    }
    const int fd = open(kHelperPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd == -1) {
        return fail("create the helper's mount point");
    }
    close(fd);
    setenv("QP_FAKE_HELPER_LOG", "/tmp/qp-fake-helper.log", 1);
    return true;
}

// Runs this program again in a new mount namespace and returns its exit status.
int rerunInNamespace(char** argv) {
    const pid_t pid = fork();
    if (pid == -1) {
        return -1;
    }
    if (pid == 0) {
        const bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        setenv(kNamespaceMark, ok ? "1" : "0", 1);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

namespace harness {

bool helperMountReady() { return g_ready; }
const std::string& helperMountProblem() { return g_problem; }

bool useHelper(const std::string& program) {
    if (!g_ready) {
        return false;
    }
    if (g_bound) {
        umount2(kHelperPath, MNT_DETACH);
        g_bound = false;
    }
    if (mount(program.c_str(), kHelperPath, nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    g_bound = true;
    return true;
}

std::string fakeHelperLog() { return "/tmp/qp-fake-helper.log"; }

}  // namespace harness

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    }
    const char* mark = std::getenv(kNamespaceMark);
    if (!listing && geteuid() == 0 && mark == nullptr) {
        const int status = rerunInNamespace(argv);
        if (status >= 0) {
            return status;
        }
    }
    if (mark != nullptr && std::strcmp(mark, "1") == 0) {
        g_ready = setUpHelperPlace();
    } else if (mark != nullptr) {
        g_problem = "cannot enter a private mount namespace";
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

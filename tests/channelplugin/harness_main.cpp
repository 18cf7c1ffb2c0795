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
constexpr const char* kScratchMark = "QP_PLUGIN_HARNESS_SCRATCH";
constexpr const char* kHelperPath = "/usr/lib/qxvchelper";

bool g_ready = false;
bool g_bound = false;
std::string g_problem = "not running as root";

bool fail(const std::string& what) {
    g_problem = what + ": " + std::strerror(errno);
    return false;
}

std::string g_scratch;

bool makeMountPoint() {
    const int fd = open(kHelperPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd == -1) {
        return false;
    }
    close(fd);
    return true;
}

void unbind() {
    if (g_bound) {
        umount2(kHelperPath, MNT_DETACH);
        g_bound = false;
    }
}

// The overlay's writable layer lives on a tmpfs of the namespace's own, mounted on an
// empty directory that the parent made: /tmp itself stays as it is, since the build
// tree (and so the plug-in under test) may lie below it.
bool setUpHelperPlace(const char* scratch) {
    if (scratch == nullptr || mount("tmpfs", scratch, "tmpfs", 0, "mode=1777") != 0) {
        return fail("mount a scratch tmpfs");
    }
    g_scratch = scratch;
    const std::string upper = g_scratch + "/overlay-upper";
    const std::string work = g_scratch + "/overlay-work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) {
        return fail("mkdir overlay dirs");
    }
    const std::string options = "lowerdir=/usr/lib,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/usr/lib", "overlay", 0, options.c_str()) != 0) {
        return fail("mount overlay on /usr/lib");
    }
    if (!makeMountPoint()) {
        return fail("create the helper's mount point");
    }
    setenv("QP_FAKE_HELPER_LOG", harness::fakeHelperLog().c_str(), 1);
    return true;
}

// Runs this program again in a new mount namespace and returns its exit status.
int rerunInNamespace(char** argv) {
    char scratch[] = "/tmp/qp-harness-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        return -1;
    }
    setenv(kScratchMark, scratch, 1);
    const pid_t pid = fork();
    if (pid == -1) {
        rmdir(scratch);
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
    rmdir(scratch);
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
    unbind();
    if (!makeMountPoint() || mount(program.c_str(), kHelperPath, nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    g_bound = true;
    return true;
}

bool removeHelper() {
    if (!g_ready) {
        return false;
    }
    unbind();
    return unlink(kHelperPath) == 0 || errno == ENOENT;
}

std::string fakeHelperLog() { return g_scratch + "/fake-helper.log"; }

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
        g_ready = setUpHelperPlace(std::getenv(kScratchMark));
    } else if (mark != nullptr) {
        g_problem = "cannot enter a private mount namespace";
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

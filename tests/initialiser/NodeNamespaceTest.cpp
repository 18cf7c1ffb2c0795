// The ownership step against real device nodes: inside a private mount namespace, with a
// tmpfs over /dev, so the host's /dev is never touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "FakePad.h"
#include "initialiser/PadSearch.h"

namespace {

// What the child found, as its exit status.
enum ChildResult { Ok = 0, NoNamespace = 10, SetupFailed = 11, WrongGroup = 12 };

// Makes a character device node with read and write for owner and group, and a fixed device
// number.
int makeNode(const std::string& path) {
    return mknod(path.c_str(), S_IFCHR | 0660, makedev(189, 10));
}

// Gives -1 when stat fails, so a missing node never matches an expected group.
gid_t groupOf(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// Must run only in the forked child, since unshare changes this process's mount namespace for the
// rest of its life. The result is returned as a ChildResult exit status.
int runInNamespace(const std::vector<std::string>& nodes, const char* expectChanged, const char* expectKept) {
    if (unshare(CLONE_NEWNS) != 0)
        return NoNamespace;
    // Every mount is made private first, so the tmpfs over /dev stays inside this namespace. Below
    // it, both the padded 001 and the plain 1 bus directories are created.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        return NoNamespace;
    if (mkdir("/dev/bus", 0755) != 0 || mkdir("/dev/bus/usb", 0755) != 0 || mkdir("/dev/bus/usb/001", 0755) != 0 ||
        mkdir("/dev/bus/usb/1", 0755) != 0)
        return SetupFailed;
    for (const std::string& node : nodes)
        if (makeNode(node) != 0)
            return SetupFailed;

    // The real host performs the chown on the tmpfs nodes; only the pad is faked, and it reports
    // dev_bus_1_12.
    scribotinit::SystemHost host;
    scribotinit::Context context(host);
    context.settings().groupId = 46;
    Attempt a;
    a.devicePath = "dev_bus_1_12";
    FakeOpener opener({a});
    scribotinit::PadSearch search(context, opener.opener());
    if (!search.findPad("", -1))
        return SetupFailed;
    if (groupOf(expectChanged) != 46)
        return WrongGroup;
    // A node made by the root-run child has group 0, so 0 means the search left that node alone.
    if (expectKept && groupOf(expectKept) != 0)
        return WrongGroup;
    return Ok;
}

int inChild(const std::vector<std::string>& nodes, const char* expectChanged, const char* expectKept) {
    const pid_t pid = fork();
    // _exit skips the atexit handlers and test teardown inherited from the parent.
    if (pid == 0)
        _exit(runInNamespace(nodes, expectChanged, expectKept));
    int status = 0;
    // Retries the wait when a signal interrupts it. A child ended by a signal gives -1, which
    // fails the expectation.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NodeOwnershipOnRealNodes, OnlyTheUnpaddedNodeExists) {
    const int result = inChild({"/dev/bus/usb/1/12"}, "/dev/bus/usb/1/12", nullptr);
    if (result == NoNamespace)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(result, Ok);
}

TEST(NodeOwnershipOnRealNodes, BothExistThePaddedOneChanges) {
    const int result = inChild({"/dev/bus/usb/1/12", "/dev/bus/usb/001/018"}, "/dev/bus/usb/001/018",
                               "/dev/bus/usb/1/12");
    if (result == NoNamespace)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(result, Ok);
}

}  // namespace

/*
 * Tests RandomSource in three ways. read refuses to run before open. open opens the random device
 * only once, with close-on-exec, and destruction closes it. read fills the whole buffer.
 * urandomDescriptors finds the process's descriptors on the device through /proc/self/fd, so the
 * tests can count them before and after.
 */
#include "quorb/RandomSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Descriptors of this process that are open on the random device.
std::vector<int> urandomDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (dirent* entry = readdir(dir)) {
        // readlink writes no terminating NUL; the zeroed buffer and the size minus one keep target
        // terminated.
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "/dev/urandom") {
            fds.push_back(std::stoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

TEST(RandomSource, ReadNeedsOpen) {
    quorb::RandomSource source;
    unsigned char buffer[4] = {1, 2, 3, 4};
    // Unopened, read fails and leaves the buffer's bytes as they were.
    EXPECT_FALSE(source.read(buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
}

TEST(RandomSource, OpensTheDeviceOnceAndClosesIt) {
    const auto before = urandomDescriptors();
    {
        quorb::RandomSource source;
        ASSERT_TRUE(source.open());
        ASSERT_TRUE(source.open());
        auto now = urandomDescriptors();
        ASSERT_EQ(now.size(), before.size() + 1);
        for (int fd : now) {
            if (std::find(before.begin(), before.end(), fd) == before.end()) {
                EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            }
        }
    }
    EXPECT_EQ(urandomDescriptors().size(), before.size());
}

TEST(RandomSource, FillsTheWholeBuffer) {
    quorb::RandomSource source;
    ASSERT_TRUE(source.open());
    EXPECT_TRUE(source.read(nullptr, 0));

    // Any byte left at zero in every one of a few reads was never written.
    std::vector<unsigned char> seen(1023, 0);
    // A byte stays zero through four independent reads with odds of 1 in 256 to the fourth, about
    // 2.3e-10, so across 1023 bytes a spurious failure is very unlikely.
    for (int round = 0; round < 4; ++round) {
        std::vector<unsigned char> buffer(1023, 0);
        ASSERT_TRUE(source.read(buffer.data(), buffer.size()));
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            seen[i] |= buffer[i];
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

}  // namespace

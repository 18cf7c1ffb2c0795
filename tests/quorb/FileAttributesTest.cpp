/*
 * Tests quorb::FileAttributes, which holds a permission mode and an inheritable flag. setDefault
 * and clear reset both, grant adds read, write or execute bits for a class of users, and applyTo
 * sets close-on-exec on a descriptor from the flag.
 */
#include "quorb/FileAttributes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(FileAttributes, ModeChanges) {
    quorb::FileAttributes a;
    EXPECT_EQ(a.getMode(), 0644u);
    EXPECT_TRUE(a.isInheritable());
    EXPECT_TRUE(a.setDefault(false));
    EXPECT_EQ(a.getMode(), 0666u);
    EXPECT_FALSE(a.isInheritable());
    // clear(-1, true) fails and leaves the mode unchanged, while clear(3, true) succeeds, zeroes
    // the mode and makes the record inheritable again.
    EXPECT_FALSE(a.clear(-1, true));
    EXPECT_EQ(a.getMode(), 0666u);
    EXPECT_TRUE(a.clear(3, true));
    EXPECT_EQ(a.getMode(), 0u);
    EXPECT_TRUE(a.isInheritable());
}

TEST(FileAttributes, GrantOnAClearedRecord) {
    struct Case {
        int who;
        int rights;
        bool ok;
        std::uint32_t mode;
    };
    // By the rows, who 0 means all three classes, 1 the owner and 2 the group. Rights 2, 1 and 4
    // give read, write and execute, and -1 gives all three. Who 3, who -1 and rights 8 fail,
    // leaving the mode at 0.
    const Case cases[] = {
        {0, -1, true, 0777}, {0, 2, true, 0444}, {0, 1, true, 0222}, {0, 4, true, 0111},
        {0, 0, true, 0},     {1, 3, true, 0600}, {2, 7, true, 0070}, {3, 1, false, 0},
        {-1, 1, false, 0},   {0, 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "who " << c.who << " rights " << c.rights);
        quorb::FileAttributes a;
        a.clear(0, true);
        EXPECT_EQ(a.grant(c.who, c.rights), c.ok);
        EXPECT_EQ(a.getMode(), c.mode);
    }

    quorb::FileAttributes a;
    a.clear(0, true);
    a.grant(0, 2);
    a.grant(1, 1);  // grants add up
    EXPECT_EQ(a.getMode(), 0644u);
}

TEST(FileAttributes, ApplyToSetsCloseOnExecFromInheritability) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    quorb::FileAttributes a;
    a.setDefault(false);
    EXPECT_TRUE(a.applyTo(fds[0]));
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    a.setDefault(true);
    EXPECT_TRUE(a.applyTo(fds[0]));
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    close(fds[0]);
    close(fds[1]);
    // A negative descriptor makes applyTo fail.
    EXPECT_FALSE(a.applyTo(-1));
}

}  // namespace

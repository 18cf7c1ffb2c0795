/*
 * Tests the quorb exception types. Default construction gives an empty what(), and each type
 * thrown below can be caught as both quorb::Exception and std::runtime_error. Eof is caught
 * through IOError with its message intact, and copying keeps the message.
 */
#include "quorb/Exception.h"

#include <gtest/gtest.h>

namespace {

TEST(Exception, DefaultMessagesAreEmpty) {
    EXPECT_STREQ(quorb::Exception().what(), "");
    EXPECT_STREQ(quorb::CmdLineError().what(), "");
}

TEST(Exception, HierarchyCatchesByBase) {
    try {
        throw quorb::Eof("DataInputStream::readFully(): not enough data");
    } catch (const quorb::IOError& e) {
        EXPECT_STREQ(e.what(), "DataInputStream::readFully(): not enough data");
    }
    auto throwsEach = [](int i) {
        switch (i) {
        case 0: throw quorb::CmdLineError("a");
        case 1: throw quorb::InvalidArgument("a");
        case 2: throw quorb::FormatLimitExceeded("a");
        case 3: throw quorb::EncodingError("a");
        case 4: throw quorb::Overflow("a");
        default: throw quorb::NotImplemented("a");
        }
    };
    for (int i = 0; i < 6; ++i) {
        // throwsEach runs twice per type, once for each base it must be caught by.
        EXPECT_THROW(throwsEach(i), quorb::Exception);
        EXPECT_THROW(throwsEach(i), std::runtime_error);
    }
}

TEST(Exception, CopyKeepsMessage) {
    quorb::Overflow original("FixedMemoryOutputStream::write(): buffer full");
    quorb::Overflow copy = original;
    EXPECT_STREQ(copy.what(), original.what());
}

}  // namespace

/*
 * Tests quorb::FormatToMemory, which formats printf-style text into a buffer it owns and grows,
 * and the formatString helper. The buffer starts at 128 bytes and is kept between calls. An
 * optional limit caps it and counts the terminating NUL. A Formatter function can replace the
 * library vsnprintf: standardFormatter and legacyFormatter record each size they are given and can
 * return forced or inflated results, so the tests can follow the growth sequence and reach each
 * error path. The global fake holds that state, is reset before each test and stays disarmed while
 * the constructor probes the formatter.
 */
#include "quorb/FormatToMemory.h"

#include "quorb/Exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// State of the stand-in formatters below; reset by the fixture.
struct FakeLibrary {
    std::vector<std::size_t> sizes;  // size argument of every call after arming
    bool armed = false;              // false while the constructor probes
    int forcedResult = 0;            // when non-zero, returned instead of the real one
    int inflatePerCall = 0;          // added times the call number to the real result
};
FakeLibrary fake;

// Measures the full length on a copy of args, so the caller's va_list is still unread afterwards.
int realLength(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n;
}

// Standard convention, with calls recorded and results optionally bent.
int standardFormatter(char* buffer, std::size_t size, const char* format, va_list args) {
    // Formats for real first, so the buffer holds correct text even when the returned count is
    // bent.
    const int n = std::vsnprintf(buffer, size, format, args);
    if (!fake.armed) {
        return n;
    }
    fake.sizes.push_back(size);
    if (fake.forcedResult != 0) {
        return fake.forcedResult;
    }
    // The inflation grows with the call count: with 500, a one-byte result is reported as 501 on
    // the first call and 1001 on the second, so no size the caller computes ever fits.
    return n + fake.inflatePerCall * static_cast<int>(fake.sizes.size());
}

// Older convention: -1 on truncation and the truncated text left unterminated.
int legacyFormatter(char* buffer, std::size_t size, const char* format, va_list args) {
    const int n = realLength(format, args);
    if (fake.armed) {
        fake.sizes.push_back(size);
        if (fake.forcedResult != 0) {
            return fake.forcedResult;
        }
    }
    if (n < 0) {
        return -1;
    }
    if (static_cast<std::size_t>(n) < size) {
        // args is still unread here because realLength worked only on a copy.
        return std::vsnprintf(buffer, size, format, args);
    }
    // On truncation, the full text is built elsewhere and only size bytes are copied back, leaving
    // no terminator, before returning -1.
    std::string full(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&full[0], full.size(), format, args);
    std::memcpy(buffer, full.data(), size);
    return -1;
}

// Reporting 0 to the constructor's probe makes it reject the formatter.
int brokenFormatter(char*, std::size_t, const char*, va_list) { return 0; }

template <typename E, typename F>
void expectThrowWith(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

class FormatToMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeLibrary(); }

    // Constructs with a fake (the probe runs unrecorded), then records.
    static std::unique_ptr<quorb::FormatToMemory> make(int limit,
                                                       quorb::FormatToMemory::Formatter f) {
        // Disarmed so the constructor's probe call is neither recorded nor bent by forcedResult or
        // inflatePerCall.
        fake.armed = false;
        auto out = std::make_unique<quorb::FormatToMemory>(limit, f);
        fake.armed = true;
        return out;
    }

    const std::string long300 = std::string(300, 'a');
};

constexpr const char* kLimitExceeded = "FormatToMemory::vformat(): maximum buffer size exceeded";

TEST_F(FormatToMemoryTest, LimitBoundsTheResultIncludingTheNul) {
    quorb::FormatToMemory f(10);
    // Nine characters plus the NUL fill the limit of 10 exactly; ten would need 11 bytes.
    EXPECT_EQ(f.format("%s", "123456789"), 9);
    EXPECT_STREQ(f.text(), "123456789");
    EXPECT_EQ(f.capacity(), 10);
    expectThrowWith<quorb::FormatLimitExceeded>([&] { f.format("%s", "1234567890"); },
                                                kLimitExceeded);
    // After the throw the text is empty but the buffer keeps its capacity of 10.
    EXPECT_EQ(f.length(), 0);
    EXPECT_EQ(f.capacity(), 10);

    quorb::FormatToMemory large(200);
    expectThrowWith<quorb::FormatLimitExceeded>([&] { large.format("%s", long300.c_str()); },
                                                kLimitExceeded);
    EXPECT_EQ(large.format("%s", std::string(199, 'b').c_str()), 199);
    EXPECT_EQ(large.capacity(), 200);
}

TEST_F(FormatToMemoryTest, GrowsStraightToTheExactSizeAndKeepsTheBuffer) {
    auto f = make(0, &standardFormatter);
    EXPECT_EQ(f->format("%s", long300.c_str()), 300);
    EXPECT_EQ(f->text(), long300);
    // The 128-byte first try reports 300, so the buffer grows once, straight to 301, and the
    // second call fits.
    EXPECT_EQ(fake.sizes, (std::vector<std::size_t>{128, 301}));
    EXPECT_EQ(f->capacity(), 301);

    // A shorter result fits the kept buffer: one call, no shrinking.
    fake.sizes.clear();
    EXPECT_EQ(f->format("%d-%s", 42, "x"), 4);
    EXPECT_STREQ(f->text(), "42-x");
    EXPECT_EQ(fake.sizes, (std::vector<std::size_t>{301}));
    EXPECT_EQ(f->capacity(), 301);

    // reset frees the buffer, yet text() still gives an empty string, and the next format starts
    // again from 128.
    f->reset();
    EXPECT_EQ(f->capacity(), 0);
    EXPECT_EQ(f->length(), 0);
    EXPECT_STREQ(f->text(), "");
    EXPECT_EQ(f->format("%s", "again"), 5);
    EXPECT_EQ(f->capacity(), 128);
}

TEST_F(FormatToMemoryTest, EmptyResult) {
    quorb::FormatToMemory f;
    EXPECT_EQ(f.format("%s", ""), 0);
    EXPECT_EQ(f.length(), 0);
    EXPECT_STREQ(f.text(), "");
}

TEST_F(FormatToMemoryTest, ConstructionFailures) {
    expectThrowWith<quorb::InvalidArgument>([] { quorb::FormatToMemory f(-1); },
                                            "FormatToMemory: invalid argument aLimit");
    expectThrowWith<quorb::Exception>([] { quorb::FormatToMemory f(0, &brokenFormatter); },
                                      "FormatToMemory: snprintf() broken");
}

TEST_F(FormatToMemoryTest, StandardFormatterFailures) {
    quorb::FormatToMemory real;
    // A wide character that the C locale cannot encode.
    expectThrowWith<quorb::EncodingError>([&] { real.format("%ls", L"\x263A"); },
                                          "FormatToMemory::vformat(): vsnprintf() failed");

    auto overflow = make(0, &standardFormatter);
    // A claimed length of INT_MAX is refused with an overflow error instead of being grown to.
    fake.forcedResult = INT_MAX;
    expectThrowWith<quorb::Exception>([&] { overflow->format("%s", "x"); },
                                      "FormatToMemory::vformat(): overflow");

    fake.forcedResult = 0;
    fake.inflatePerCall = 500;  // every call claims more than the one before
    auto inconsistent = make(0, &standardFormatter);
    // The first call reports 501, the buffer grows to 502, the second call reports 1001; a result
    // that still does not fit the size just grown to is an error.
    expectThrowWith<quorb::Exception>([&] { inconsistent->format("%s", "x"); },
                                      "FormatToMemory::vformat(): vsnprintf() is inconsistent");
}

TEST_F(FormatToMemoryTest, LegacyFormatterDoublesUpToTheLimit) {
    const std::string text700(700, 'c');
    // Since -1 gives no length, the buffer doubles from 128 to 256, 512 and 1024, capped at the
    // limit of 1000. The 700 characters fit on the fourth try.
    auto f = make(1000, &legacyFormatter);
    EXPECT_EQ(f->format("%s", text700.c_str()), 700);
    EXPECT_EQ(f->text(), text700);
    // Each call leaves out the last byte, which holds the terminator.
    EXPECT_EQ(fake.sizes, (std::vector<std::size_t>{127, 255, 511, 999}));
    EXPECT_EQ(f->capacity(), 1000);

    const std::string text999(999, 'd');
    // At the limit the formatter gets 999 bytes, and 999 characters need 1000 with the terminator,
    // so growth cannot help.
    expectThrowWith<quorb::FormatLimitExceeded>([&] { f->format("%s", text999.c_str()); },
                                                kLimitExceeded);
}

TEST_F(FormatToMemoryTest, LegacyFormatterWithoutLimit) {
    auto f = make(0, &legacyFormatter);
    EXPECT_EQ(f->format("%s", long300.c_str()), 300);
    EXPECT_EQ(f->text(), long300);
    // Without a limit, doubling goes 128, 256, 512, and 300 characters fit in 511.
    EXPECT_EQ(f->capacity(), 512);

    // A count of 512 from a call given 511 bytes claims text that cannot have fit, which vformat
    // reports as broken.
    fake.forcedResult = 512;
    expectThrowWith<quorb::Exception>([&] { f->format("%s", "x"); },
                                      "FormatToMemory::vformat(): vsnprintf is broken");
}

TEST(FormatString, ReturnsExactlyTheFormattedBytes) {
    EXPECT_EQ(quorb::formatString("dev_bus_%03x_%03x", 1, 18), "dev_bus_001_012");
    // %c with 0 puts a NUL in the middle, and all three bytes come back, so the result length
    // comes from the formatter's count, not from strlen.
    EXPECT_EQ(quorb::formatString("a%cb", 0), std::string("a\0b", 3));
    const std::string big(5000, 'z');
    // A 5002-byte result checks that long output is returned whole.
    EXPECT_EQ(quorb::formatString("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_THROW(quorb::formatString("%ls", L"\x263A"), quorb::EncodingError);
}

}  // namespace

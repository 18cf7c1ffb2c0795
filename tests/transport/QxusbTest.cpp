/*
 * Checks that libusb's own log lines reach a function installed with libusb_set_lprintf. The
 * library text must arrive as the argument of a fixed "%s" format, with levels on the logger's 1
 * to 5 scale. Nothing may arrive at level 0 or with a null function. captureLine stores lines
 * under a mutex because the library may log from other threads. takeLines empties the store, so
 * each check sees only its own lines.
 */
#include "transport/qxusb/qxusb.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Line {
    int level;
    std::string format;
    std::string text;
};

std::mutex g_linesLock;
std::vector<Line> g_lines;

void captureLine(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back({level, format, text});
}

std::vector<Line> takeLines() {
    std::lock_guard<std::mutex> guard(g_linesLock);
    std::vector<Line> lines;
    lines.swap(g_lines);
    return lines;
}

// Some library calls that log at debug level.
void exerciseContext(libusb_context* context) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
}

}  // namespace

TEST(LibusbLog, LibraryTextIsAnArgumentNeverAFormat) {
    libusb_set_lprintf(captureLine);
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    // Drops lines written during libusb_init so only the calls below are checked.
    takeLines();
    qxusb_set_log_level(context, 5);
    exerciseContext(context);
    libusb_exit(context);
    const std::vector<Line> lines = takeLines();
    int fromLibrary = 0;
    for (const Line& line : lines) {
        EXPECT_EQ(line.format, "%s");
        EXPECT_GE(line.level, 1);
        EXPECT_LE(line.level, 5);
        fromLibrary += line.text.find("libusb:") != std::string::npos;
    }
    EXPECT_GT(fromLibrary, 0);
    libusb_set_lprintf(nullptr);
}

TEST(LibusbLog, QuietLoggerAndNullFunctionLetNothingThrough) {
    libusb_set_lprintf(captureLine);
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    qxusb_set_log_level(context, 0);
    takeLines();
    exerciseContext(context);
    EXPECT_TRUE(takeLines().empty());

    qxusb_set_log_level(context, 5);
    // Clearing the function with the level still at 5 must also silence the library.
    libusb_set_lprintf(nullptr);
    exerciseContext(context);
    libusb_exit(context);
    EXPECT_TRUE(takeLines().empty());
}

TEST(LibusbLog, LevelsMapOntoTheLoggerScale) {
    EXPECT_EQ(qxusb_map_level(LIBUSB_LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(qxusb_map_level(LIBUSB_LOG_LEVEL_WARNING), 2);
    EXPECT_EQ(qxusb_map_level(LIBUSB_LOG_LEVEL_INFO), 3);
    EXPECT_EQ(qxusb_map_level(LIBUSB_LOG_LEVEL_DEBUG), 5);
}

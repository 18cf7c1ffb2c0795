// The initialiser's outside world for its fuzz targets: every message is formatted (so a bad
// format argument is caught) and dropped, sleeps return at once, no device node exists.
#pragma once

#include "initialiser/Host.h"

#include <cstdio>

namespace fuzzsupport {

class QuietHost : public scribotinit::Host {
public:
    void openSystemLog() override {}
    void vsystemLog(int, const char* format, va_list args) override { drop(format, args); }
    void vprintOut(const char* format, va_list args) override { drop(format, args); }
    void flushOut() override {}
    void vprintErr(const char* format, va_list args) override { drop(format, args); }
    void sleepMs(unsigned) override {}
    bool exists(const char*) override { return false; }
    int changeGroup(const char*, unsigned) override { return 0; }

private:
    static void drop(const char* format, va_list args) {
        char line[512];
        std::vsnprintf(line, sizeof line, format, args);
    }
};

}  // namespace fuzzsupport

// Sends the logger's lines to a private file for one test and reads them back.
// Create it before the test starts any thread: it changes the environment.
#pragma once

#include "QXJCShared/lprintf.h"
#include "support/TestFiles.h"

#include <stdlib.h>

#include <string>

namespace transport_test {

class LogCapture {
public:
    explicit LogCapture(int level = 5) {
        setenv("QXDEBUGDIR", dir_.path().c_str(), 1);
        unsetenv("QXDEBUG_DELEGATE");
        CloseDebugFH();
        SetDebugLevel(level);
    }
    ~LogCapture() {
        SetDebugLevel(0);
        CloseDebugFH();
        unsetenv("QXDEBUGDIR");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return testsupport::readFile(dir_.file("logfile.log")); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    // Removed, with the log file, after the logger has let go of it.
    testsupport::TempDir dir_{"qg-transport-log-"};
};

}  // namespace transport_test

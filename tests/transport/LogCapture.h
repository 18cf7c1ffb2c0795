// Sends the logger's lines to a private file for one test and reads them back.
// Create it before the test starts any thread: it changes the environment.
#pragma once

#include "QXJCShared/lprintf.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace transport_test {

class LogCapture {
public:
    explicit LogCapture(int level = 5) {
        char pattern[] = "/tmp/qg-transport-log-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
        }
        setenv("QXDEBUGDIR", dir_.c_str(), 1);
        unsetenv("QXDEBUG_DELEGATE");
        CloseDebugFH();
        SetDebugLevel(level);
    }
    ~LogCapture() {
        SetDebugLevel(0);
        CloseDebugFH();
        unsetenv("QXDEBUGDIR");
        unlink(file().c_str());
        rmdir(dir_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    std::string file() const { return dir_ + "/logfile.log"; }

    std::string dir_;
};

}  // namespace transport_test

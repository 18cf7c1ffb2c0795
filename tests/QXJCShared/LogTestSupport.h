// Helpers shared by the logger, debug heap and OS layer tests.
#pragma once

#include "QXJCShared/lprintf.h"
#include "../support/ScopedEnv.h"
#include "../support/TestFiles.h"

#include <sys/stat.h>

#include <string>

namespace qxjc_test {

using testsupport::readFile;
using testsupport::ScopedEnv;

inline bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory, removed with everything in it.
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("qxjc-test-") {}
};

// Sends this process's log lines to a private file for the capture's life
// (the logger reads its environment again after CloseDebugFH).
class LogCapture {
public:
    explicit LogCapture(int level)
        : dirEnv_("QXDEBUGDIR", dir_.path().c_str()), delegateEnv_("QXDEBUG_DELEGATE", nullptr),
          levelEnv_("QXDEBUG", nullptr), oldLevel_(GetDebugLevel()) {
        CloseDebugFH();
        SetDebugLevel(level);
    }
    ~LogCapture() {
        SetDebugLevel(oldLevel_);
        CloseDebugFH();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readFile(dir_.file("logfile.log")); }

private:
    TempDir dir_;
    ScopedEnv dirEnv_;
    ScopedEnv delegateEnv_;
    ScopedEnv levelEnv_;
    int oldLevel_;
};

inline int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace qxjc_test

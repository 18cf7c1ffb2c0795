// A log delegate library for the tests: appends what it receives to the file
// named by QXTEST_DELEGATE_OUT, one record per call. Which entries it exports
// is chosen at build time.
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void record(const std::string& text) {
    const char* path = getenv("QXTEST_DELEGATE_OUT");
    if (path == nullptr) {
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    ssize_t rc = write(fd, text.data(), text.size());
    (void)rc;
    close(fd);
}

}  // namespace

extern "C" {

#if defined(DELEGATE_HAS_VLOG)
int vLogPrintf(int level, int kind, const char* format, va_list args, int withTime) {
    char message[256];
    int n = vsnprintf(message, sizeof message, format, args);
    char head[64];
    snprintf(head, sizeof head, "v %d %d %d|", level, kind, withTime);
    record(head + std::string(message) + "\x1e");
    return n;
}
#endif

#if defined(DELEGATE_HAS_LOG)
void LogPrintf(int level, int kind, const char* line) {
    char head[64];
    snprintf(head, sizeof head, "L %d %d|", level, kind);
    record(head + std::string(line) + "\x1e");
}
#endif

#if !defined(DELEGATE_HAS_VLOG) && !defined(DELEGATE_HAS_LOG)
// Exports neither log entry, so the logger must unload it and use its file.
void unrelatedEntry(const char* text) {
    record(text);
}
#endif

}  // extern "C"

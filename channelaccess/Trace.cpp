#include "channelaccess/Trace.h"

#include "quorb/CriticalSection.h"

#include <sys/time.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kSyslogPriority = LOG_USER | LOG_INFO;
constexpr std::size_t kNameBufferSize = 257;
constexpr std::size_t kStreamBufferSize = 4096;
constexpr std::size_t kBytesPerLine = 8;

// Built before main (see g_stateBuilt) and destroyed at exit or unload, which closes
// the trace file; every line is flushed when written, so nothing is lost then.
struct TraceState {
    ~TraceState() {
        if (file != nullptr) {
            std::fclose(file);
        }
        // The system log keeps a pointer to our ident: in the plug-in that text goes with
        // the library, and the client's next syslog() would read it after dlclose.
        if (syslogOpened) {
            closelog();
        }
    }

    quorb::CriticalSection lock;
    std::string pattern;       // guarded by lock
    std::string currentName;   // guarded by lock
    FILE* file = nullptr;      // guarded by lock
    char streamBuffer[kStreamBufferSize];
    bool syslogOpened = false;  // guarded by lock
};

std::atomic<int> g_level{0};

TraceState& state() {
    static TraceState s;
    return s;
}

// Forced in before main so that the first trace from any thread finds the state built.
[[maybe_unused]] const bool g_stateBuilt = (state(), true);

void closeFile(TraceState& s) {
    if (s.file != nullptr) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    s.currentName.clear();
}

void noteToSyslog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void noteToSyslog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(kSyslogPriority, format, args);
    va_end(args);
}

// Writes the line into the trace file when one can be used; false sends it to the
// system log. Called with the lock held.
bool writeToFile(TraceState& s, const char* format, va_list args) {
    if (s.pattern.empty()) {
        return false;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);

    char name[kNameBufferSize];
    const std::size_t nameLength = std::strftime(name, sizeof name, s.pattern.c_str(), &local);
    if (nameLength == 0) {
        s.pattern.clear();
        noteToSyslog("invalid TracePath");
        closeFile(s);
        return false;
    }
    if (s.file == nullptr || s.currentName != name) {
        closeFile(s);
        FILE* f = std::fopen(name, "ae");
        if (f == nullptr) {
            const int err = errno;
            noteToSyslog("%s: %s", name, std::strerror(err));
            s.pattern.clear();
            return false;
        }
        std::setvbuf(f, s.streamBuffer, _IOFBF, sizeof s.streamBuffer);
        s.file = f;
        s.currentName = name;
    }

    char stamp[kNameBufferSize];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        std::strcpy(stamp, "?");
    }
    std::fprintf(s.file, "%s.%.6d ", stamp, static_cast<int>(now.tv_usec));
    va_list copy;
    va_copy(copy, args);
    std::vfprintf(s.file, format, copy);
    va_end(copy);
    std::fputc('\n', s.file);
    const bool failed = std::ferror(s.file) != 0;
    if (std::fflush(s.file) != 0 || failed) {
        const int err = errno;
        noteToSyslog("%s: %s", s.currentName.c_str(), std::strerror(err != 0 ? err : EIO));
        closeFile(s);
        s.pattern.clear();
        return false;
    }
    return true;
}

void traceAt(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void traceAt(int level, const char* format, va_list args) {
    if (traceEnabled(level)) {
        traceWrite(format, args);
    }
}

}  // namespace

void setTraceLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

void setTraceFile(const char* pattern, int level) {
    TraceState& s = state();
    {
        quorb::CriticalSection::Lock hold(s.lock);
        s.pattern = pattern != nullptr ? pattern : "";
    }
    setTraceLevel(level);
}

bool traceEnabled(int level) { return g_level.load(std::memory_order_relaxed) >= level; }

void traceWrite(const char* format, va_list args) {
    TraceState& s = state();
    // Callers trace errno's text after the call that set it; tracing must not change it.
    const int savedErrno = errno;
    try {
        quorb::CriticalSection::Lock hold(s.lock);
        if (!s.syslogOpened) {
            openlog("QXVC", 0, LOG_USER);
            s.syslogOpened = true;
        }
        if (!writeToFile(s, format, args)) {
            hold.unlock();
            va_list copy;
            va_copy(copy, args);
            vsyslog(kSyslogPriority, format, copy);
            va_end(copy);
        }
    } catch (...) {
        // Out of memory for a file name: the line is lost, the caller goes on.
    }
    errno = savedErrno;
}

void traceError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceAt(kTraceError, format, args);
    va_end(args);
}

void traceEvent(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceAt(kTraceEvent, format, args);
    va_end(args);
}

void traceDetail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceAt(kTraceDetail, format, args);
    va_end(args);
}

void traceAlways(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceWrite(format, args);
    va_end(args);
}

namespace {

// "%.2x" for each byte, one blank between, at most 8 bytes; suffix behind the last.
void traceBytesLine(const char* prefix, const unsigned char* bytes, std::size_t count, const char* suffix) {
    char text[kBytesPerLine * 3 + 4];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count && i < kBytesPerLine; ++i) {
        used += static_cast<std::size_t>(
            std::snprintf(text + used, sizeof text - used, i == 0 ? "%.2x" : " %.2x", bytes[i]));
    }
    text[used] = '\0';
    traceDetail("%s%s%s", prefix != nullptr ? prefix : "", text, suffix);
}

}  // namespace

void traceHexDump(const void* data, std::size_t length, const char* prefix) {
    if (!traceEnabled(kTraceDetail) || data == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t offset = 0; offset < length; offset += kBytesPerLine) {
        const std::size_t count = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
        traceBytesLine(prefix, bytes + offset, count, "");
    }
}

void traceShortDump(const void* data, std::size_t length, const char* prefix) {
    if (length <= kBytesPerLine) {
        traceHexDump(data, length, prefix);
        return;
    }
    if (!traceEnabled(kTraceDetail) || data == nullptr) {
        return;
    }
    traceBytesLine(prefix, static_cast<const unsigned char*>(data), kBytesPerLine, "...");
}

// Levelled logger: one line per call to "logfile.log" or to a delegate library.
#include "QXJCShared/lprintf.h"

#include "QXJCShared/OsHdr.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr int kLineSize = LPRINTF_LINE_BUFFER_SIZE;
// vsnprintf keeps the buffer's last byte unused and needs one for its terminator,
// so this is the longest line that is written whole.
constexpr int kLongestLine = kLineSize - 2;
constexpr size_t kPathSize = 4096;
constexpr char kLevelDigits[] = "012345";
constexpr char kLogFileName[] = "logfile.log";
constexpr int kStampRoom = 26;
constexpr int kStampRoomWithIds = 44;

struct Logger {
    std::atomic<int> debugLevel{0};
    std::atomic<int> showIds{0};
    std::atomic<bool> setupDone{false};

    // Held exclusively while the environment is read and while the file is
    // closed; shared while a line is emitted or a path read, so the descriptor,
    // the delegate and the paths never change under a caller.
    std::shared_mutex stateLock;
    // Guards the first opening of the file, which happens under the shared lock.
    std::mutex openLock;
    std::atomic<bool> openTried{false};
    std::atomic<int> logFd{-1};

    // Written only under the exclusive stateLock.
    int delegateState = 0;
    OsDynamicModule delegateHandle = nullptr;
    LogDelegateVPrintf vLogPrintfFn = nullptr;
    LogDelegatePrintf LogPrintfFn = nullptr;
    char logDir[kPathSize] = {};
    char logFile[kPathSize] = "logfile.log";
};

Logger& logger() {
    // Never destroyed: destructors of other static objects may still log.
    static Logger* const instance = new Logger;
    return *instance;
}

// Set on the thread running the set-up: the modules it loads log through
// this logger, and those lines must neither re-enter the set-up nor wait for
// the lock that the set-up holds.
thread_local bool tl_inSetup = false;

class SharedStateGuard {
public:
    explicit SharedStateGuard(Logger& l) : lock_(l.stateLock, std::defer_lock) {
        if (!tl_inSetup) {
            lock_.lock();
        }
    }

private:
    std::shared_lock<std::shared_mutex> lock_;
};

const char* errorText(int err, char* buf, size_t size) {
    // GNU strerror_r: may return a static text instead of filling buf.
    return strerror_r(err, buf, size);
}

bool copyText(char* dest, const char* src) {
    size_t len = strlen(src);
    if (len >= kPathSize) {
        return false;
    }
    memcpy(dest, src, len + 1);
    return true;
}

bool endsWithSlash(const char* text) {
    size_t len = strlen(text);
    return len > 0 && text[len - 1] == '/';
}

// True when dir, a separating slash and the file name fit one path buffer.
bool logFileFits(const char* dir) {
    size_t len = strlen(dir);
    size_t need = len + ((len > 0 && !endsWithSlash(dir)) ? 1 : 0) + sizeof(kLogFileName) - 1;
    return need < kPathSize;
}

// dir must pass logFileFits.
void setFileInDir(char* file, const char* dir) {
    const char* sep = (dir[0] != '\0' && !endsWithSlash(dir)) ? "/" : "";
    const int n = snprintf(file, kPathSize, "%s%s%s", dir, sep, kLogFileName);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize) {
        file[0] = '\0';  // unreachable for a dir that fits, but never a cut path
    }
}

// TEMP, else (only when TEMP is unset) TMP, else the working directory; an
// entry whose log file path would not fit counts as not given.
void chooseDefaultDir(char* dir) {
    dir[0] = '\0';
    const char* value = getenv("TEMP");
    if (value == nullptr) {
        value = getenv("TMP");
    }
    if (value != nullptr && strlen(value) < kPathSize && logFileFits(value)) {
        copyText(dir, value);
    }
    if (dir[0] == '\0') {
        if (getcwd(dir, kPathSize) == nullptr || !logFileFits(dir)) {
            dir[0] = '\0';
        }
    }
}

void chooseLogPaths(Logger& l) {
    l.logDir[0] = '\0';
    const char* named = getenv("QXDEBUGDIR");
    // Empty or over-long values count as unset: neither can name a usable file.
    if (named != nullptr && (named[0] == '\0' || strlen(named) >= kPathSize)) {
        named = nullptr;
    }
    if (named != nullptr) {
        struct stat st;
        if (stat(named, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (logFileFits(named)) {
                copyText(l.logDir, named);
                setFileInDir(l.logFile, l.logDir);
            } else {
                named = nullptr;
            }
        } else {
            copyText(l.logFile, named);
        }
    }
    if (named == nullptr) {
        chooseDefaultDir(l.logDir);
        setFileInDir(l.logFile, l.logDir);
    } else if (l.logDir[0] == '\0') {
        // QXDEBUGDIR names the file itself; its directory serves the path queries.
        const char* slash = strrchr(l.logFile, '/');
        if (slash != nullptr && slash != l.logFile) {
            size_t len = static_cast<size_t>(slash - l.logFile);
            memcpy(l.logDir, l.logFile, len);
            l.logDir[len] = '\0';
        } else {
            chooseDefaultDir(l.logDir);
        }
    }
    size_t len = strlen(l.logDir);
    if (len > 0 && l.logDir[len - 1] != '/' && len + 1 < kPathSize) {
        l.logDir[len] = '/';
        l.logDir[len + 1] = '\0';
    }
}

void readLevel(Logger& l) {
    const char* s = getenv("QXDEBUG");
    if (s == nullptr || s[0] == '\0') {
        return;
    }
    while (*s == '+' || *s == '-') {
        ++s;
    }
    // The magnitude saturates, so neither the digits nor the sign can overflow;
    // the level is the absolute value, so the sign does not matter.
    int value = 0;
    while (*s >= '0' && *s <= '9') {
        int digit = *s - '0';
        value = (value > (INT_MAX - digit) / 10) ? INT_MAX : value * 10 + digit;
        ++s;
    }
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    if (*s == 'T' || *s == 't') {
        l.showIds.store(1, std::memory_order_relaxed);
    }
    l.debugLevel.store(value, std::memory_order_relaxed);
}

void unloadDelegate(Logger& l) {
    if (l.delegateHandle != nullptr) {
        FreeDynamicModule(&l.delegateHandle);
    }
    l.delegateHandle = nullptr;
    l.vLogPrintfFn = nullptr;
    l.LogPrintfFn = nullptr;
    l.delegateState = -1;
}

void loadDelegate(Logger& l) {
    const char* name = getenv("QXDEBUG_DELEGATE");
    // An empty name would make the loader hand back the program itself.
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    OsDynamicModule handle = LoadDynamicModule(name);
    if (handle == nullptr) {
        return;
    }
    void* vfn = GetDynamicProcAdress(handle, "vLogPrintf", nullptr);
    void* fn = GetDynamicProcAdress(handle, "LogPrintf", nullptr);
    if (vfn == nullptr && fn == nullptr) {
        FreeDynamicModule(&handle);
        return;
    }
    l.delegateHandle = handle;
    l.vLogPrintfFn = reinterpret_cast<LogDelegateVPrintf>(vfn);
    l.LogPrintfFn = reinterpret_cast<LogDelegatePrintf>(fn);
    l.delegateState = 1;
}

// Runs under the exclusive stateLock.
void InitDebugEnv(Logger& l) {
    tl_inSetup = true;
    unloadDelegate(l);
    // The paths come before the delegate so that the loader's own failure
    // lines, if they pass the level, reach the file this set-up chooses.
    chooseLogPaths(l);
    loadDelegate(l);
    readLevel(l);
    l.setupDone.store(true, std::memory_order_release);
    tl_inSetup = false;
}

void ensureSetup() {
    Logger& l = logger();
    if (l.setupDone.load(std::memory_order_acquire) || tl_inSetup) {
        return;
    }
    std::unique_lock<std::shared_mutex> guard(l.stateLock);
    if (!l.setupDone.load(std::memory_order_relaxed)) {
        InitDebugEnv(l);
    }
}

int levelAbove(int n) {
    return logger().debugLevel.load(std::memory_order_relaxed) >= n;
}

int formatTimestamp(char* buffer, int size, bool withIds) {
    if (size < (withIds ? kStampRoomWithIds : kStampRoom)) {
        return 0;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    time_t seconds = tv.tv_sec;
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    int ms = static_cast<int>(tv.tv_usec / 1000);
    int n;
    if (withIds) {
        n = snprintf(buffer, static_cast<size_t>(size), "x %02d.%02d.%04d %02d:%02d:%02d.%03d %.8x-%.8x",
                     local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                     local.tm_sec, ms, static_cast<unsigned>(getpid()),
                     static_cast<unsigned>(static_cast<uint32_t>(pthread_self())));
    } else {
        n = snprintf(buffer, static_cast<size_t>(size), "x %02d.%02d.%04d %02d:%02d:%02d.%03d", local.tm_mday,
                     local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, ms);
    }
    return (n > 0 && n < size) ? n : 0;
}

// Builds the line in buffer (kLineSize bytes) and returns its full length,
// which exceeds kLongestLine when the text was cut.
int formatLine(char* buffer, int level, const char* format, va_list args, bool withTime) {
    int n = withTime ? formatTimestamp(buffer, kLineSize, logger().showIds.load(std::memory_order_relaxed) != 0) : 0;
    buffer[0] = kLevelDigits[level];
    if (n == 0) {
        n = 1;
    }
    if (n + 1 < kLineSize) {
        buffer[n++] = ' ';
    }
    buffer[n] = '\0';
    int written = vsnprintf(buffer + n, static_cast<size_t>(kLineSize - n - 1), format, args);
    if (written > 0) {
        n = (written > INT_MAX - n) ? INT_MAX : n + written;
    }
    // A "%c" of 0 would put a NUL into the file and cut the delegate's line.
    int kept = n < kLongestLine ? n : kLongestLine;
    for (int i = 0; i < kept; ++i) {
        if (buffer[i] == '\0') {
            buffer[i] = '.';
        }
    }
    return n;
}

void writeDebugFH(int fd, const char* data, size_t len) {
    ssize_t rc;
    do {
        rc = write(fd, data, len);
    } while (rc < 0 && errno == EINTR);
    if (logger().debugLevel.load(std::memory_order_relaxed) > 3) {
        fsync(fd);
    }
}

void CreateDebugFH(Logger& l) {
    int fd = open(l.logFile, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        char text[128];
        fprintf(stderr, "lprintf.CreateDebugFH(): cannot create %s, rc = %d, %s\n", l.logFile, err,
                errorText(err, text, sizeof text));
    }
    l.logFd.store(fd, std::memory_order_relaxed);
}

// Opens the file at the first line that needs it; runs under the shared lock
// (or inside the set-up), so CloseDebugFH cannot run at the same time.
int logDescriptor(Logger& l) {
    if (!l.openTried.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(l.openLock);
        if (!l.openTried.load(std::memory_order_relaxed)) {
            CreateDebugFH(l);
            l.openTried.store(true, std::memory_order_release);
        }
    }
    return l.logFd.load(std::memory_order_relaxed);
}

void emit(Logger& l, int fd, int level, const char* line, int len) {
    if (fd < 0) {
        l.LogPrintfFn(level, LPRINTF_KIND_RAW, line);
    } else {
        writeDebugFH(fd, line, static_cast<size_t>(len));
    }
}

int printLine(int level, int kind, const char* format, va_list args, int withTime) {
    if (level < 0) {
        level = (level == INT_MIN) ? INT_MAX : -level;
    }
    if (level > 5) {
        level = 5;
    }
    Logger& l = logger();
    SharedStateGuard guard(l);
    int fd = -1;
    if (l.delegateState == 1) {
        if (l.vLogPrintfFn != nullptr) {
            return l.vLogPrintfFn(level, kind, format, args, withTime);
        }
    } else {
        fd = logDescriptor(l);
        if (fd < 0) {
            return -1;
        }
    }
    char buffer[kLineSize];
    int n = formatLine(buffer, level, format, args, withTime != 0);
    if (n <= kLongestLine) {
        emit(l, fd, level, buffer, n);
        return n;
    }
    // Too long for the buffer: keep what fits and say so; the process goes on.
    emit(l, fd, level, buffer, kLongestLine);
    char notice[128];
    int len = snprintf(notice, sizeof notice, "lprintf.printLine(): Wrote beyond buffsize, buffer %ld byte, wrote %ld bytes\n",
                       static_cast<long>(kLineSize), static_cast<long>(n));
    emit(l, fd, level, notice, len);
    return n;
}

void logIfLevel(int threshold, int level, int kind, int withTime, const char* format, va_list args) {
    if (levelAbove(threshold)) {
        printLine(level, kind, format, args, withTime);
    }
}

}  // namespace

#define QX_FIXED_LEVEL_ENTRY(name, level, kind, withTime)       \
    void name(const char* format, ...) {                        \
        ensureSetup();                                          \
        if (!levelAbove(level)) {                               \
            return;                                             \
        }                                                       \
        va_list args;                                           \
        va_start(args, format);                                 \
        printLine(level, kind, format, args, withTime);         \
        va_end(args);                                           \
    }

#define QX_LEVEL_ARG_ENTRY(name, kind, withTime)                \
    void name(int level, const char* format, ...) {             \
        ensureSetup();                                          \
        va_list args;                                           \
        va_start(args, format);                                 \
        logIfLevel(level, level, kind, withTime, format, args); \
        va_end(args);                                           \
    }

extern "C" {

QX_FIXED_LEVEL_ENTRY(lprintf1, 1, LPRINTF_KIND_LINE, 1)
QX_FIXED_LEVEL_ENTRY(lprintf2, 2, LPRINTF_KIND_LINE, 1)
QX_FIXED_LEVEL_ENTRY(lprintf3, 3, LPRINTF_KIND_LINE, 1)
QX_FIXED_LEVEL_ENTRY(lprintf4, 4, LPRINTF_KIND_LINE, 1)
QX_FIXED_LEVEL_ENTRY(lprintf5, 5, LPRINTF_KIND_LINE, 1)

QX_FIXED_LEVEL_ENTRY(lprintfNoTime1, 1, LPRINTF_KIND_LINE, 0)
QX_FIXED_LEVEL_ENTRY(lprintfNoTime2, 2, LPRINTF_KIND_LINE, 0)
QX_FIXED_LEVEL_ENTRY(lprintfNoTime3, 3, LPRINTF_KIND_LINE, 0)
QX_FIXED_LEVEL_ENTRY(lprintfNoTime4, 4, LPRINTF_KIND_LINE, 0)
QX_FIXED_LEVEL_ENTRY(lprintfNoTime5, 5, LPRINTF_KIND_LINE, 0)

QX_FIXED_LEVEL_ENTRY(lprintfRaw1, 1, LPRINTF_KIND_RAW, 1)
QX_FIXED_LEVEL_ENTRY(lprintfRaw2, 2, LPRINTF_KIND_RAW, 1)
QX_FIXED_LEVEL_ENTRY(lprintfRaw3, 3, LPRINTF_KIND_RAW, 1)
QX_FIXED_LEVEL_ENTRY(lprintfRaw4, 4, LPRINTF_KIND_RAW, 1)
QX_FIXED_LEVEL_ENTRY(lprintfRaw5, 5, LPRINTF_KIND_RAW, 1)

QX_FIXED_LEVEL_ENTRY(lprintfRawNoTime1, 1, LPRINTF_KIND_RAW, 0)
QX_FIXED_LEVEL_ENTRY(lprintfRawNoTime2, 2, LPRINTF_KIND_RAW, 0)
QX_FIXED_LEVEL_ENTRY(lprintfRawNoTime3, 3, LPRINTF_KIND_RAW, 0)
QX_FIXED_LEVEL_ENTRY(lprintfRawNoTime4, 4, LPRINTF_KIND_RAW, 0)
QX_FIXED_LEVEL_ENTRY(lprintfRawNoTime5, 5, LPRINTF_KIND_RAW, 0)

QX_LEVEL_ARG_ENTRY(lprintf, LPRINTF_KIND_LINE, 1)
QX_LEVEL_ARG_ENTRY(lprintfNoTime, LPRINTF_KIND_LINE, 0)
QX_LEVEL_ARG_ENTRY(lprintfRaw, LPRINTF_KIND_RAW, 1)
QX_LEVEL_ARG_ENTRY(lprintfRawNoTime, LPRINTF_KIND_RAW, 0)

int IsDebugLevel(int n) {
    ensureSetup();
    return levelAbove(n);
}

int GetDebugLevel(void) {
    ensureSetup();
    return logger().debugLevel.load(std::memory_order_relaxed);
}

void SetDebugLevel(int n) {
    ensureSetup();
    int level = (n == INT_MIN) ? INT_MAX : (n < 0 ? -n : n);
    logger().debugLevel.store(level, std::memory_order_relaxed);
}

static char* copyPath(const char* text, char* buffer, int size, bool bounded) {
    if (bounded && strlen(text) >= static_cast<size_t>(size < 0 ? 0 : size)) {
        return nullptr;
    }
    if (buffer == nullptr) {
        return const_cast<char*>(text);
    }
    return strcpy(buffer, text);
}

char* GetDebugDir(char* buffer) {
    ensureSetup();
    Logger& l = logger();
    SharedStateGuard guard(l);
    return copyPath(l.logDir, buffer, 0, false);
}

char* GetDebugFile(char* buffer) {
    ensureSetup();
    Logger& l = logger();
    SharedStateGuard guard(l);
    return copyPath(l.logFile, buffer, 0, false);
}

char* GetDebugDirN(char* buffer, int size) {
    ensureSetup();
    Logger& l = logger();
    SharedStateGuard guard(l);
    return copyPath(l.logDir, buffer, size, true);
}

char* GetDebugFileN(char* buffer, int size) {
    ensureSetup();
    Logger& l = logger();
    SharedStateGuard guard(l);
    return copyPath(l.logFile, buffer, size, true);
}

void CloseDebugFH(void) {
    Logger& l = logger();
    std::unique_lock<std::shared_mutex> guard(l.stateLock);
    if (!l.setupDone.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> openGuard(l.openLock);
    int fd = l.logFd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    l.openTried.store(false, std::memory_order_relaxed);
    l.setupDone.store(false, std::memory_order_relaxed);
}

}  // extern "C"

// The plug-in's entry and driver procedures: the client loads the library, takes the
// procedure table from Load, and calls the procedures on its own thread. DriverOpen
// opens the channel, registers the write hook and starts qxvchelper with two pipes;
// the relay itself is the CitrixPipe and the packet queue.
//
// No exception leaves a procedure: every entry catches and answers with a code.

#include "channelaccess/Trace.h"
#include "channelplugin/CitrixPipe.h"
#include "channelplugin/IcaInterface.h"
#include "channelplugin/PacketQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

// The client's INI access table. Weak, so that the plug-in also loads into a host
// that does not define it; the settings then keep their defaults.
extern "C" IcaAnyProc* g_pMemIniCallTable __attribute__((weak));

// The client's library-manager table as handed to Load; nothing calls through it.
extern "C" {
void* g_pLibMgrCallTable = nullptr;
}

namespace {

constexpr const char* kChannelName = "QXRvc1";
constexpr const char* kHelperPath = "/usr/lib/qxvchelper";
constexpr const char* kSettingsSection = "QXVC";
constexpr std::size_t kTracePatternSize = 256;
constexpr std::uint16_t kOpenSizeWord = 48;
constexpr std::uint16_t kInfoSizeWord = 16;
constexpr std::uint16_t kQueryInformationSizeWord = 24;
// qxvchelper stops within about a second of the stop frame; one stuck in a pad
// request, or no longer reading its pipe, gets this long in all (the stop frame's
// write included) before it is killed, so that the client never hangs.
constexpr int kStopDeadlineMs = 10000;
// A helper started by an open that then failed has nothing to finish.
constexpr int kAbandonDeadlineMs = 2000;
// How long the write hook may hold the client's thread for one chunk. qxvchelper
// handles one packet at a time and reads on between them; its longest wait on one
// (a start of pad access) is 5 s, and a silent pad holds an image upload for about 8 s.
// Only a helper that no longer reads takes longer; as with the close, 10 s.
constexpr int kWriteDeadlineMs = 10000;

struct Plugin {
    Plugin() {
        // Builds the trace state before this object, so that it is still there when
        // the destructor below traces at unload.
        setTraceFile(nullptr, 0);
    }
    ~Plugin();

    IcaDriverData driverData{};
    PacketQueue queue;
    // Declared after the queue: the pipe's reader fills the queue, so it goes first.
    std::unique_ptr<CitrixPipe> pipe;
    pid_t helper = -1;
    std::uint16_t channel = 0;
    void* clientData = nullptr;
    IcaQueueVirtualWriteProc queueVirtualWrite = nullptr;
    std::uint32_t maximumDataSize = 0;
    bool firstPoll = true;
};

Plugin g_plugin;

void closeFd(int& fd) {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

// Waits for the child to end; false when it still runs at the deadline. A child
// already reaped by someone else (ECHILD) counts as ended.
bool waitForChild(pid_t pid, int deadlineMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    bool ended = false;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) {
                traceEvent("qxvchelper ended with status %d", WEXITSTATUS(status));
            } else if (WIFSIGNALED(status)) {
                traceEvent("qxvchelper ended by signal %d", WTERMSIG(status));
            }
            ended = true;
            break;
        }
        if (r == -1 && errno != EINTR) {
            ended = true;
            break;
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            break;
        }
        if (pidfd != -1) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(remaining.count()));
        } else {
            std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(10)));
        }
    }
    if (pidfd != -1) {
        ::close(pidfd);
    }
    return ended;
}

// Reaps qxvchelper; one that has not ended by the deadline is killed, so neither a
// zombie nor an endless wait is left behind.
void reapHelper(int deadlineMs) {
    const pid_t pid = g_plugin.helper;
    g_plugin.helper = -1;
    if (pid <= 0) {
        return;
    }
    if (waitForChild(pid, deadlineMs)) {
        return;
    }
    traceError("qxvchelper (pid %d) did not stop; killing it", static_cast<int>(pid));
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// Tells qxvchelper to stop, reaps it and closes the pipe; the packets of the
// session that ends are dropped with it.
void stopHelper() {
    if (!g_plugin.pipe) {
        return;
    }
    if (g_plugin.helper != -1) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStopDeadlineMs);
        const bool told = g_plugin.pipe->send(ePipeStop, nullptr, 0, kStopDeadlineMs);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!told) {
            // Nothing more reaches it: with its pipe closed, its next ping finds us gone.
            g_plugin.pipe.reset();
            left = std::min<decltype(left)>(left, kAbandonDeadlineMs);
        }
        reapHelper(left > 0 ? static_cast<int>(left) : 0);
    }
    g_plugin.pipe.reset();
    g_plugin.queue.clear();
}

Plugin::~Plugin() {
    // Unloaded without DriverClose: the reader thread must not outlive the code.
    try {
        stopHelper();
    } catch (...) {
    }
}

int readIntSetting(const char* key, int defaultValue) {
    if (&g_pMemIniCallTable == nullptr || g_pMemIniCallTable == nullptr) {
        return defaultValue;
    }
    auto get = reinterpret_cast<IcaMemIniGetIntProc>(g_pMemIniCallTable[kIcaMemIniGetInt]);
    return get != nullptr ? get(kSettingsSection, key, defaultValue) : defaultValue;
}

void readStringSetting(const char* key, const char* defaultValue, char* buffer, std::size_t size) {
    if (&g_pMemIniCallTable == nullptr || g_pMemIniCallTable == nullptr) {
        return;
    }
    auto get = reinterpret_cast<IcaMemIniGetStringProc>(g_pMemIniCallTable[kIcaMemIniGetString]);
    if (get != nullptr) {
        get(kSettingsSection, key, defaultValue, buffer, static_cast<int>(size));
    }
    buffer[size - 1] = '\0';  // whatever the client wrote, the text ends in the buffer
}

int callClientProcedure(IcaDriverData* driverData, int index, void* parameter, std::uint16_t* sizeWord) {
    IcaChannelDriverLink* link = driverData != nullptr ? driverData->channelDriver : nullptr;
    if (link == nullptr || link->procedures == nullptr || link->procedures[index] == nullptr) {
        return kIcaNoClientLink;
    }
    return link->procedures[index](link->clientData, parameter, sizeWord);
}

int receivedData(void* /*driverData*/, std::uint16_t /*channel*/, std::uint8_t* data, std::uint16_t length) {
    try {
        traceDetail("receivedData, Len=%u, tid=0x%lx", static_cast<unsigned>(length),
                    static_cast<unsigned long>(pthread_self()));
        traceHexDump(data, length, "receivedData: ");
        if (!g_plugin.pipe) {
            traceError("receivedData: channel not open");
            return kIcaNoMemory;
        }
        if (!g_plugin.pipe->send(ePipeData, data, length, kWriteDeadlineMs)) {
            traceError("receivedData: could not write %u bytes, rc=%d", static_cast<unsigned>(length), kIcaNoMemory);
            return kIcaNoMemory;
        }
    } catch (...) {
        return kIcaNoMemory;
    }
    return kIcaSuccess;
}

// The fd numbers a forked child may close up to when close_range is missing (kernels
// before 5.9): none is opened at or above the soft limit. Read before the fork, since
// the child may only make async-signal-safe calls.
int fdLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(limit.rlim_cur);
}

// In the forked child: closes fds first..last. Async-signal-safe.
void closeFdRange(unsigned first, unsigned last, int limit) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0u) == 0) {
        return;
    }
#endif
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// In the forked child: closes every fd but 0, 1, 2 and the sorted keep list, so that
// nothing the client holds without close-on-exec lives on in qxvchelper.
void closeAllBut(const int* keep, std::size_t count, int limit) {
    unsigned first = 3;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned fd = static_cast<unsigned>(keep[i]);
        if (fd < first) {
            continue;
        }
        if (fd > first) {
            closeFdRange(first, fd - 1, limit);
        }
        first = fd + 1;
    }
    closeFdRange(first, ~0u, limit);
}

// Waits for the child's exec: the status pipe's write end is close-on-exec, so it reads
// end of file when the exec worked and the child's errno when it did not. -1 for a
// started helper.
int execError(int statusFd) {
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t n = read(statusFd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof err ? err : -1;
}

// Starts qxvchelper on the two pipes; on success the CitrixPipe holds the
// plug-in's ends. Every failure leaves no fd and no child behind.
int startHelper(const char* tracePattern, int traceLevel) {
    int toPlugin[2] = {-1, -1};  // A: qxvchelper writes, the plug-in reads
    int toHelper[2] = {-1, -1};  // B: the plug-in writes, qxvchelper reads
    int status[2] = {-1, -1};    // the child's exec error, if any
    auto closeAll = [&] {
        for (int* fd : {&toPlugin[0], &toPlugin[1], &toHelper[0], &toHelper[1], &status[0], &status[1]}) {
            closeFd(*fd);
        }
    };
    if (pipe2(toPlugin, O_CLOEXEC) != 0 || pipe2(toHelper, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) {
        traceError("pipe(): %s", std::strerror(errno));
        closeAll();
        return kIcaNoMemory;
    }
    // Formatted before the fork: the child may only make async-signal-safe calls.
    char readArg[32];
    char writeArg[32];
    char levelArg[32];
    std::snprintf(readArg, sizeof readArg, "%d", toHelper[0]);
    std::snprintf(writeArg, sizeof writeArg, "%d", toPlugin[1]);
    std::snprintf(levelArg, sizeof levelArg, "%d", traceLevel);
    char* const argv[] = {const_cast<char*>(kHelperPath), readArg, writeArg, levelArg,
                          const_cast<char*>(tracePattern), nullptr};
    int keep[] = {toHelper[0], toPlugin[1], status[1]};
    std::sort(std::begin(keep), std::end(keep));
    const int limit = fdLimit();

    const pid_t pid = fork();
    if (pid == -1) {
        traceError("fork(): %s", std::strerror(errno));
        closeAll();
        return kIcaNoMemory;
    }
    if (pid == 0) {
        // qxvchelper keeps its two ends and the standard fds, nothing else of the client's.
        closeAllBut(keep, sizeof keep / sizeof keep[0], limit);
        fcntl(toHelper[0], F_SETFD, 0);
        fcntl(toPlugin[1], F_SETFD, 0);
        execv(kHelperPath, argv);
        const int err = errno;
        [[maybe_unused]] const ssize_t n = write(status[1], &err, sizeof err);
        _exit(2);
    }
    g_plugin.helper = pid;
    // Our copies of the child's ends would keep each pipe open after the child has
    // gone: the reader would never see the end and a send could wait for ever.
    closeFd(toHelper[0]);
    closeFd(toPlugin[1]);
    closeFd(status[1]);
    const int err = execError(status[0]);
    closeFd(status[0]);
    if (err != -1) {
        traceError("execv(): %s: %s", kHelperPath, std::strerror(err));
        closeAll();
        reapHelper(kAbandonDeadlineMs);
        return kIcaNoMemory;
    }
    try {
        g_plugin.pipe = std::make_unique<CitrixPipe>(g_plugin.queue);
    } catch (const std::bad_alloc&) {
        closeFd(toPlugin[0]);
        closeFd(toHelper[1]);
        kill(pid, SIGTERM);
        reapHelper(kAbandonDeadlineMs);
        return kIcaNoMemory;
    }
    try {
        g_plugin.pipe->open(toPlugin[0], toHelper[1], true);
    } catch (const std::exception& e) {
        traceError("%s", e.what());
        g_plugin.pipe.reset();  // closes the fds it was given
        kill(pid, SIGTERM);
        reapHelper(kAbandonDeadlineMs);
        return kIcaNoMemory;
    }
    return kIcaSuccess;
}

int DriverOpen(IcaDriverData* driverData, IcaOpenRecord* openRecord, std::uint16_t* sizeWord) {
    traceAlways("DriverOpen entered");
    // An open without a close in between: end the previous session first.
    stopHelper();

    // qxvchelper refuses a negative level and would leave the channel dead behind an
    // open that succeeded: such a level is taken as 0.
    const int setLevel = readIntSetting("TraceLevel", 0);
    const int level = setLevel < 0 ? 0 : setLevel;
    char pattern[kTracePatternSize] = {};
    readStringSetting("TraceFile", "", pattern, sizeof pattern);
    if (pattern[0] != '\0') {
        setTraceFile(pattern, level);
    } else {
        setTraceLevel(level);
    }
    if (setLevel != level) {
        traceAlways("TraceLevel %d is negative; using 0", setLevel);
    }

    IcaOpenChannelBuffer openChannel{};
    openChannel.name = kChannelName;
    IcaInfoRequest request{};
    request.infoClass = kIcaClassOpenVirtualChannel;
    request.buffer = &openChannel;
    request.length = sizeof openChannel;
    std::uint16_t requestSize = sizeof request;
    int rc = callClientProcedure(driverData, kIcaQueryInformation, &request, &requestSize);
    traceDetail("opening channel %s", kChannelName);
    if (rc != 0) {
        traceError("could not open %s, rc=%d", kChannelName, rc);
        return rc;
    }

    g_plugin.channel = openChannel.channel;
    driverData->reserved24 = 0;
    // Channel numbers beyond the mask's 32 bits have no bit.
    const std::uint32_t mask = g_plugin.channel < 32 ? (1u << g_plugin.channel) : 0u;
    if (openRecord != nullptr) {
        openRecord->channelMask = mask;
    }

    IcaWriteHookBuffer hook{};
    hook.channel = g_plugin.channel;
    hook.driverData = driverData;
    hook.hook = &receivedData;
    request = IcaInfoRequest{};
    request.infoClass = kIcaClassVirtualWriteHook;
    request.buffer = &hook;
    request.length = sizeof hook;
    requestSize = sizeof request;
    rc = callClientProcedure(driverData, kIcaSetInformation, &request, &requestSize);
    if (rc != 0) {
        traceDetail("Could not register write hook; rc=%d", rc);
        return rc;
    }
    traceEvent("writehook channel number=%u, vdwh.pVdData=0x%lx, rc=%d", static_cast<unsigned>(g_plugin.channel),
               reinterpret_cast<unsigned long>(hook.driverData), 0);
    g_plugin.clientData = hook.clientData;
    g_plugin.queueVirtualWrite = hook.queueVirtualWrite;
    traceDetail("registered");
    g_plugin.maximumDataSize = hook.maximumWriteSize > 0 ? hook.maximumWriteSize - 1u : 0u;

    rc = startHelper(pattern, level);
    if (rc != kIcaSuccess) {
        return rc;
    }
    if (sizeWord != nullptr) {
        *sizeWord = kOpenSizeWord;
    }
    return kIcaSuccess;
}

int DriverClose(IcaDriverData*, void*, std::uint16_t*) {
    traceDetail("DriverClose");
    stopHelper();
    return kIcaSuccess;
}

int DriverInfo(IcaDriverData* driverData, IcaModuleInfoRequest* request, std::uint16_t* sizeWord) {
    traceDetail("DriverInfo");
    if (sizeWord != nullptr) {
        *sizeWord = kInfoSizeWord;
    }
    if (request == nullptr) {
        return kIcaBufferTooSmall;
    }
    if (request->length < kIcaModuleInfoSize || request->buffer == nullptr) {
        request->length = kIcaModuleInfoSize;
        return kIcaBufferTooSmall;
    }
    std::uint8_t* b = request->buffer;
    const std::uint16_t recordLength = kIcaModuleInfoSize;
    std::memcpy(b, &recordLength, sizeof recordLength);
    b[3] = 3;
    b[4] = 1;
    b[5] = 1;
    std::memcpy(b + 19, "ICA", 4);
    const std::uint32_t mask = driverData != nullptr ? driverData->channelMask : g_plugin.driverData.channelMask;
    std::memcpy(b + kIcaModuleInfoChannelMaskOffset, &mask, sizeof mask);
    b[40] = 0;
    b[41] = 0;
    std::memcpy(b + kIcaModuleInfoMaxDataOffset, &g_plugin.maximumDataSize, sizeof g_plugin.maximumDataSize);
    request->length = kIcaModuleInfoSize;
    return kIcaSuccess;
}

int DriverPoll(IcaDriverData*, void*, std::uint16_t*) {
    if (g_plugin.firstPoll) {
        traceDetail("DriverPoll");
        g_plugin.firstPoll = false;
    }
    const int rc = g_plugin.queue.drain([](const std::uint8_t* data, std::uint32_t length) {
        if (g_plugin.queueVirtualWrite == nullptr) {
            return kIcaNoClientLink;  // not open: the packets wait
        }
        IcaMemorySection section{};
        section.length = length;
        section.data = data;
        return g_plugin.queueVirtualWrite(g_plugin.clientData, g_plugin.channel, &section, 1, 0);
    });
    traceDetail("DriverPoll -> %d", rc);
    return rc;
}

int DriverQueryInformation(IcaDriverData*, void*, std::uint16_t* sizeWord) {
    traceDetail("DriverQueryInformation");
    if (sizeWord != nullptr) {
        *sizeWord = kQueryInformationSizeWord;
    }
    return kIcaSuccess;
}

int DriverSetInformation(IcaDriverData*, void*, std::uint16_t*) {
    traceDetail("DriverSetInformation");
    return kIcaSuccess;
}

// ---- the procedure table: each entry passes its arguments on and catches all ----

int Unload(void*, IcaLinkRecord* link) {
    try {
        traceDetail("Unload");
        // A client that unloads without closing: qxvchelper and the reader go now, not
        // only when (or if) the library is unmapped.
        stopHelper();
    } catch (...) {
    }
    if (link != nullptr) {
        link->procedureCount = 0;
        link->procedures = nullptr;
        link->driverData = nullptr;
    }
    return kIcaSuccess;
}

int EntryOpen(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord) {
    try {
        auto* openRecord = static_cast<IcaOpenRecord*>(parameter);
        if (driverData == nullptr) {
            driverData = &g_plugin.driverData;
        }
        *driverData = IcaDriverData{};
        if (openRecord != nullptr) {
            driverData->channelDriver = openRecord->channelDriver;
        }
        const int rc = DriverOpen(driverData, openRecord, sizeWord);
        if (openRecord != nullptr) {
            driverData->channelMask = openRecord->channelMask;
        }
        return rc;
    } catch (...) {
        return kIcaNoMemory;
    }
}

int EntryClose(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord) {
    try {
        return DriverClose(driverData, parameter, sizeWord);
    } catch (...) {
        return kIcaSuccess;
    }
}

int EntryInfo(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord) {
    try {
        return DriverInfo(driverData, static_cast<IcaModuleInfoRequest*>(parameter), sizeWord);
    } catch (...) {
        return kIcaNoMemory;
    }
}

int EntryPoll(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord) {
    try {
        return DriverPoll(driverData, parameter, sizeWord);
    } catch (...) {
        return kIcaNoMemory;
    }
}

int EntryQueryInformation(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord) {
    try {
        return DriverQueryInformation(driverData, parameter, sizeWord);
    } catch (...) {
        return kIcaNoMemory;
    }
}

int EntrySetInformation(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord) {
    try {
        return DriverSetInformation(driverData, parameter, sizeWord);
    } catch (...) {
        return kIcaNoMemory;
    }
}

IcaAnyProc g_procedures[kIcaProcedureCount] = {
    reinterpret_cast<IcaAnyProc>(&Load),
    reinterpret_cast<IcaAnyProc>(&Unload),
    reinterpret_cast<IcaAnyProc>(&EntryOpen),
    reinterpret_cast<IcaAnyProc>(&EntryClose),
    reinterpret_cast<IcaAnyProc>(&EntryInfo),
    reinterpret_cast<IcaAnyProc>(&EntryPoll),
    reinterpret_cast<IcaAnyProc>(&EntryQueryInformation),
    reinterpret_cast<IcaAnyProc>(&EntrySetInformation),
};

}  // namespace

extern "C" {

int Load(IcaLinkRecord* link) {
    try {
        traceDetail("Load");
    } catch (...) {
    }
    if (link == nullptr) {
        return kIcaNoClientLink;
    }
    link->procedureCount = kIcaProcedureCount;
    link->procedures = g_procedures;
    link->driverData = &g_plugin.driverData;
    g_pLibMgrCallTable = link->libMgrCallTable;
    return kIcaSuccess;
}

// Not in the table; kept for the client's error query.
int DriverGetLastError(IcaDriverData* driverData, std::uint8_t* errorRecord) {
    try {
        traceDetail("DriverGetLastError");
    } catch (...) {
    }
    if (driverData == nullptr || errorRecord == nullptr) {
        return kIcaSuccess;
    }
    std::memcpy(errorRecord, &driverData->lastError, sizeof driverData->lastError);
    errorRecord[4] = 0;
    return kIcaSuccess;
}

void* getLibMgrCallTable() { return g_pLibMgrCallTable; }

}  // extern "C"

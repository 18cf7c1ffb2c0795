// The PID file's text as "ScribotInit stop SOCKET PIDFILE" reads it, through the program's
// own entry. What the stop mode makes of it is checked against the file's rule read
// independently: its first line (at most 127 characters, as far as a NUL) must be a decimal
// number from 0 to 2147483647, with blanks and one sign allowed before it, directly followed
// by the line end; anything else is refused with "malformed PID", an empty file with
// "read(...): EOF", both with status 2.
//   With a daemon's socket there, an accepted file ends in "stop" sent to it, status 0 and
//   nothing printed. Without one, a process id is signalled only as the file gave it.
// No signal leaves this process: kill() is answered here.
#include "initialiser/Program.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "FuzzSupport.h"
#include "InitialiserHost.h"

using fuzzsupport::expect;

namespace {

struct Signal {
    long pid;
    int number;
};
// Set while the program runs; kill() only records then.
std::vector<Signal>* g_signals = nullptr;

}  // namespace

extern "C" int kill(pid_t pid, int number) {
    if (g_signals == nullptr) return static_cast<int>(::syscall(SYS_kill, pid, number));
    g_signals->push_back(Signal{static_cast<long>(pid), number});
    return 0;
}

namespace {

// What the program prints on standard error or would log.
class RecordingHost : public fuzzsupport::QuietHost {
public:
    void vsystemLog(int, const char* format, va_list args) override { add(format, args); }
    void vprintErr(const char* format, va_list args) override { add(format, args); }
    void vprintOut(const char* format, va_list args) override { add(format, args); }
    std::string printed;

private:
    void add(const char* format, va_list args) {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        printed += line;
    }
};

// A folder of this run with a daemon's socket in it, both gone at the end of the run.
class Scratch {
public:
    Scratch() : folder_("fuzz_pidfile") {
        socketPath_ = folder_.path() + "/daemon.sock";
        pidPath_ = folder_.path() + "/daemon.pid";
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        expect(socket_ >= 0 && socketPath_.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        expect(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    }
    ~Scratch() { ::close(socket_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    std::string absentSocketPath() const { return folder_.path() + "/none.sock"; }
    const std::string& pidPath() const { return pidPath_; }
    // The datagrams the daemon's socket got.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buffer[256];
        for (ssize_t n; (n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    fuzzsupport::ScratchFolder folder_;
    std::string socketPath_, pidPath_;
    int socket_ = -1;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

enum class Verdict { Accepted, Malformed, Empty };

// The rule for the file's text, on its own: -1 unless accepted.
Verdict judge(const std::uint8_t* data, std::size_t size, long& pid) {
    pid = -1;
    if (size == 0) return Verdict::Empty;
    std::string line;
    for (std::size_t i = 0; i < size && line.size() < 127; ++i) {
        line += static_cast<char>(data[i]);
        if (data[i] == '\n') break;
    }
    line = line.c_str();  // as far as a NUL
    std::size_t at = 0;
    while (at < line.size() && std::strchr(" \t\n\v\f\r", line[at]) != nullptr) ++at;
    bool negative = false;
    if (at < line.size() && (line[at] == '+' || line[at] == '-')) negative = line[at++] == '-';
    const std::size_t digits = at;
    std::uint64_t value = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(line[at] - '0'), UINT64_C(1) << 40);
    if (at == digits || at >= line.size() || line[at] != '\n') return Verdict::Malformed;
    if (value > INT32_MAX || (negative && value != 0)) return Verdict::Malformed;
    pid = static_cast<long>(value);
    return Verdict::Accepted;
}

struct Outcome {
    int status;
    std::string printed;
    std::vector<Signal> signals;
};

Outcome stop(const std::string& socketPath) {
    std::string pidPath = scratch().pidPath();
    std::string socket = socketPath;
    std::vector<char*> argv = {const_cast<char*>("ScribotInit"), const_cast<char*>("stop"), socket.data(),
                               pidPath.data(), nullptr};
    RecordingHost host;
    Outcome outcome;
    g_signals = &outcome.signals;
    outcome.status = scribotinit::runScribotInit(4, argv.data(), host, [](const char*, int) { return nullptr; });
    g_signals = nullptr;
    outcome.printed = host.printed;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    Scratch& s = scratch();
    std::FILE* file = std::fopen(s.pidPath().c_str(), "we");
    expect(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0);

    long pid = -1;
    const Verdict verdict = judge(data, size, pid);
    const std::string refusal = verdict == Verdict::Empty
                                    ? "read(\"" + s.pidPath() + "\"): EOF\n"
                                    : "malformed PID in \"" + s.pidPath() + "\"\n";

    // A daemon listens: an accepted file ends in "stop" through its socket.
    const Outcome live = stop(s.socketPath());
    const std::vector<std::string> datagrams = s.received();
    expect(live.signals.empty());
    if (verdict == Verdict::Accepted) {
        expect(live.status == scribotinit::StatusSuccess && live.printed.empty());
        expect(datagrams == std::vector<std::string>{"stop"});
    } else {
        expect(live.status == scribotinit::StatusFailure && live.printed == refusal && datagrams.empty());
    }

    // No daemon listens: the refusals stay the same; only the process the file names, and
    // never 0 or 1, may be signalled.
    const Outcome dead = stop(s.absentSocketPath());
    if (verdict != Verdict::Accepted) {
        expect(dead.status == scribotinit::StatusFailure && dead.printed == refusal && dead.signals.empty());
        return 0;
    }
    expect(dead.status == scribotinit::StatusSuccess && dead.signals.size() <= 1);
    for (const Signal& signal : dead.signals) expect(signal.pid == pid && pid > 1 && signal.number == SIGINT);
    return 0;
}

// The program qxvchelper: command line, the server's start, the liveness ping and the
// orderly stop. main() only calls qxvchelperMain.
#pragma once

#include "channelaccess/Pipe.h"
#include "channelaccess/ServerClient.h"
#include "quorb/CountingSemaphore.h"
#include "quorb/Thread.h"

#include <cstdint>
#include <string>

// Pings the plug-in until `ping` is posted; asks the program to stop (posts `stop`) when a
// ping cannot be written, and keeps pinging until it is ended.
class PingThread : public quorb::Thread {
public:
    static constexpr std::uint32_t kIntervalMs = 1000;

    PingThread(Pipe& pipe, quorb::CountingSemaphore& ping, quorb::CountingSemaphore& stop)
        : pipe_(pipe), ping_(ping), stop_(stop) {}
    // Ends and joins a thread that is still running.
    ~PingThread() override;

protected:
    void run() override;

private:
    Pipe& pipe_;
    quorb::CountingSemaphore& ping_;
    quorb::CountingSemaphore& stop_;
};

// The channel packet server and its pipe, stopped in the order that keeps the pad's last
// frames. The pipe is opened by the caller.
class HelperServer {
public:
    // stop is posted on the plug-in's stop frame; factory as for ServerClient.
    explicit HelperServer(quorb::CountingSemaphore& stop, ServerClient::PadFactory factory = {});
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    ServerClient client;
    ServerPipe pipe;
};

// "Usage: qxvchelper READ_FD WRITE_FD TRACE_LEVEL\n" on standard error; returns the exit
// status 1.
int printUsage();
// A non-negative decimal below 2^31; trailing characters are ignored and "" is 0.
bool parseNumberArg(const char* text, int& value);

// What the command line asks for: the pipe fds, the trace level and the trace pattern
// (empty: the system log).
struct HelperCommandLine {
    int readFd = 0;
    int writeFd = 0;
    int traceLevel = 0;
    std::string tracePattern;
};
// The words READ_FD WRITE_FD TRACE_LEVEL [TRACE_FILE] behind the program name; false for a
// command line that gets the usage text. Nothing is printed or set.
bool parseHelperCommandLine(int argc, char** argv, HelperCommandLine& out);
// Sets the trace level, and the trace pattern when one was given.
void applyTraceSettings(const HelperCommandLine& commandLine);

// The whole program; returns its exit status: 0 after an orderly stop, 1 for a bad command
// line, 2 when the server cannot be started.
int qxvchelperMain(int argc, char** argv);

/*
 * Runs qxvchelper. It parses the command line and applies tracing, then opens the server's pipe on
 * the given fds. It starts a thread that pings the peer every second and blocks on the stop
 * semaphore, which a stop frame or a failed ping posts. On stop, the main thread wakes and joins
 * the ping thread. ~HelperServer then ends pad access before the pipe closes.
 */
#include "channelaccess/HelperMain.h"

#include "channelaccess/PipeFrame.h"
#include "channelaccess/ServerClient.h"
#include "channelaccess/Trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

PingThread::~PingThread() {
    // Posting ping_ makes run()'s timedWait return true, so the join does not wait out an
    // interval.
    if (isRunning()) {
        ping_.post();
        join();
    }
}

void PingThread::run() {
    try {
        // timedWait gives false on timeout. A failed send does not leave the loop, so stop_ can be
        // posted once per failed ping.
        while (!ping_.timedWait(kIntervalMs)) {
            if (!pipe_.send(ePipePing, nullptr, 0)) {
                traceError("Stopping qxvchelper due to death of parent process");
                stop_.post();
            }
        }
    } catch (const std::exception& e) {
        traceError("PingThread: caught exception: %s", e.what());
        stop_.post();
    }
}

int printUsage() {
    std::fputs("Usage: qxvchelper READ_FD WRITE_FD TRACE_LEVEL\n", stderr);
    return 1;
}

bool parseNumberArg(const char* text, int& value) {
    errno = 0;
    const long number = std::strtol(text, nullptr, 10);
    // strtol sets ERANGE when the value overflows long. A negative input such as "-1" fails the
    // range check instead.
    if (errno != 0 || number < 0 || number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

HelperServer::HelperServer(quorb::CountingSemaphore& stop, ServerClient::PadFactory factory)
    : client(std::move(factory)), pipe(client, stop) {
    client.attach(&pipe);
}

// Pad access ends while the pipe still takes the pad's last frames, then the pipe's reader
// is joined and its fds closed, and only then does the client's memory go, as the reader
// may still be handing it a chunk until it is joined.
HelperServer::~HelperServer() {
    client.close();
    pipe.close();
    client.attach(nullptr);
}

bool parseHelperCommandLine(int argc, char** argv, HelperCommandLine& out) {
    if (argc < 4 || argc > 5) {
        return false;
    }
    HelperCommandLine parsed;
    if (!parseNumberArg(argv[1], parsed.readFd) || !parseNumberArg(argv[2], parsed.writeFd) ||
        !parseNumberArg(argv[3], parsed.traceLevel)) {
        return false;
    }
    if (argc == 5) {
        parsed.tracePattern = argv[4];
    }
    // out is written only on success, so a failed parse leaves the caller's value as it was.
    out = std::move(parsed);
    return true;
}

void applyTraceSettings(const HelperCommandLine& commandLine) {
    if (!commandLine.tracePattern.empty()) {
        setTraceFile(commandLine.tracePattern.c_str(), commandLine.traceLevel);
    } else {
        setTraceLevel(commandLine.traceLevel);
    }
}

int qxvchelperMain(int argc, char** argv) {
    HelperCommandLine commandLine;
    if (!parseHelperCommandLine(argc, argv, commandLine)) {
        return printUsage();
    }
    applyTraceSettings(commandLine);

    quorb::CountingSemaphore stopSemaphore;
    quorb::CountingSemaphore pingSemaphore;
    try {
        HelperServer server(stopSemaphore);
        server.pipe.open(commandLine.readFd, commandLine.writeFd, true);
        PingThread ping(server.pipe, pingSemaphore, stopSemaphore);
        if (!ping.start()) {
            traceError("cannot create thread");
            return 2;
        }
        stopSemaphore.wait();
        // Ends the ping thread's current timedWait at once, so the join returns without waiting up
        // to kIntervalMs.
        pingSemaphore.post();
        ping.join();
        // ~HelperServer: pad access ends, then the pipe closes.
    } catch (const std::exception& e) {
        traceError("%s", e.what());
        return 2;
    }
    return 0;
}

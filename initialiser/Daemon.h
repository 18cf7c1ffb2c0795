// The resident mode: a local datagram socket that takes "stop", "nop" and "add usb BUS
// DEVICE", a PID file, and the two clients (send and stop). Each operation returns the
// status the program is to end with; nothing here ends the process, except the parent
// side of daemonize.
#pragma once

#include "initialiser/Context.h"

#include <cstdio>
#include <functional>

namespace scribotinit {

// The status the program ends with after a fatal system error of these modes.
constexpr int StatusFatal = 2;

// The pad search the daemon runs (PadSearch::findPad in the program).
using SearchFunction = std::function<bool(const char* path, int port)>;

// Detaches from the caller when `background` is set: fork, the parent ends at once with
// status 0, the child starts a new session and returns 0. StatusFatal when fork fails.
int daemonize(Context& context, bool background);

enum class FileType { Socket, RegularFile };

// Removes a leftover file of the expected type. False (after a message) when the file is of
// another type, cannot be examined or cannot be removed.
bool removeStaleFile(Context& context, const char* path, FileType type);

// Why reading the PID file yielded nothing.
void reportReadError(Context& context, std::FILE* stream, const char* path);

// Sends `text` as one datagram to the socket at `socketPath`; true once it was handed over.
bool sendCommand(Context& context, const char* socketPath, const char* text);

// The PID file's first line as fgets left it: a decimal number from 0 to INT32_MAX ended by
// the line end. False for anything else.
bool parsePidLine(const char* line, long& pid);

// Ends a running daemon: "stop" through its socket, else SIGINT to the process named by the
// PID file, when that process is this program's daemon of this socket (else it is left alone
// and the daemon reported as not running). 0, or StatusFatal when the PID file is unreadable or
// malformed.
int stopDaemon(Context& context, const char* socketPath, const char* pidPath);

class Daemon {
public:
    // The largest command is one byte shorter than this.
    static constexpr int BufferSize = 128;

    Daemon(Context& context, SearchFunction search) : context_(context), search_(std::move(search)) {}

    // Binds the socket, detaches, writes the PID file, serves until "stop" or a receive
    // error, then removes the PID file. 0, or StatusFatal when starting failed. Starts on
    // one socket path take turns from probe to bind through a lock on SOCKET_PATH.lock, a
    // regular file of this user that nobody else may write. SIGINT is set back to its
    // default action: it ends the daemon.
    int runDaemon(bool background, const char* socketPath, const char* pidPath);

    // The first search, then the receive loop on `socket`.
    void serveCommands(int socket, const char* socketPath);

    // Checks and runs an "add" command; `rest` is the text behind the word "add". True when
    // the command was well formed, whatever the search found.
    bool parseAddCommand(const char* rest);

private:
    void search(const char* path, int port);
    // Runs one datagram's text; false when it was "stop".
    bool runCommand(const char* text);

    Context& context_;
    SearchFunction search_;
};

}  // namespace scribotinit

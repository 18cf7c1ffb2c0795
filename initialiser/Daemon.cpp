#include "initialiser/Daemon.h"

#include "initialiser/PadSearch.h"
#include "quorb/Thread.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace scribotinit {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int localDatagramSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// A local socket address for any path length: the storage is larger than the platform's
// address, so a path too long for it reaches the kernel whole and is refused there
// instead of being cut or overrunning the structure.
class SocketAddress {
public:
    explicit SocketAddress(const char* path) : pathLength_(std::strlen(path)) {
        const std::size_t size = sizeof(sockaddr_un) + pathLength_ + 1;
        storage_.reset(new (std::nothrow) char[size]);
        if (!storage_)
            return;
        std::memset(storage_.get(), 0, size);
        sa_family_t family = AF_UNIX;
        std::memcpy(storage_.get(), &family, sizeof family);
        std::memcpy(storage_.get() + offsetof(sockaddr_un, sun_path), path, pathLength_);
    }

    bool valid() const { return storage_ != nullptr; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(storage_.get()); }
    // The family field and the path bytes, without a terminating NUL.
    socklen_t length() const { return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength_); }

private:
    std::size_t pathLength_;
    std::unique_ptr<char[]> storage_;
};

class FileCloser {
public:
    explicit FileCloser(std::FILE* file) : file_(file) {}
    ~FileCloser() {
        if (file_)
            std::fclose(file_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    // Closes now and hands over the result.
    int close() {
        std::FILE* file = file_;
        file_ = nullptr;
        return std::fclose(file);
    }

private:
    std::FILE* file_;
};

// Reads a decimal number from 1 to 255 at `p` and moves `p` behind it.
bool readUsbNumber(const char*& p, long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtol(p, &end, 10);
    const bool valid = end != p && errno == 0 && value >= 1 && value <= 255;
    p = end;
    return valid;
}

void skipBlanks(const char*& p) {
    while (*p == ' ')
        ++p;
}

bool refuseStartLock(Context& context, const std::string& path, const char* why) {
    context.logMessage(PriorityError, "\"%s\" %s\n", path.c_str(), why);
    return false;
}

// Daemon starts on one socket path take turns through an exclusive lock on a file beside the
// socket, the path with ".lock" added. The file stays: removed, a later start could lock a new
// file while an earlier one still holds the old. The folder may be one where anybody can put a
// file, so only a regular file of this user that nobody else may write is taken; anything else
// there fails the start at once (false, after a message). A file that cannot be made leaves
// `lock` empty: the socket beside it cannot be made either, and the start's own steps say why.
bool openStartLock(Context& context, const char* socketPath, UniqueFd& lock) {
    const std::string path = std::string(socketPath) + ".lock";
    constexpr const char* notRegular = "already exists and is not a regular file";
    struct stat status {};
    // Looked at before it is opened: opening a device node may act on the device.
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return refuseStartLock(context, path, notRegular);
    // Neither waits for a writer at a FIFO nor follows a link put there in the meantime.
    lock.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        const int error = errno;
        if (::lstat(path.c_str(), &status) != 0)
            return true;
        if (!S_ISREG(status.st_mode))
            return refuseStartLock(context, path, notRegular);
        context.logMessage(PriorityError, "open(\"%s\"): %s\n", path.c_str(), std::strerror(error));
        return false;
    }
    if (::fstat(lock.get(), &status) != 0) {
        context.logMessage(PriorityError, "fstat(\"%s\"): %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode))
        return refuseStartLock(context, path, notRegular);
    if (status.st_uid != ::geteuid())
        return refuseStartLock(context, path, "belongs to another user");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuseStartLock(context, path, "may be written by other users");
    return true;
}

// Takes the lock. A start holds it only for a few calls, so a lock held past a generous wait
// belongs to a start that is stuck, or to someone else: true then. A lock the system cannot
// give does not stop the start.
bool otherStartHolds(int lock) {
    constexpr auto kLockWait = std::chrono::seconds(2);
    constexpr unsigned kLockPollMs = 10;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return true;
        quorb::Thread::sleep(kLockPollMs);
    }
    return false;
}

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The socket word of a command line of this program's daemon mode, or null for any other
// command line. The options are scanned as the program scans them: the words beginning with
// '-' before the mode word, "-g", "-t" and "-d" each with the word behind it.
const std::string* daemonSocketWord(const std::vector<std::string>& args) {
    std::size_t at = 1;
    while (at < args.size() && !args[at].empty() && args[at][0] == '-') {
        const std::string& option = args[at++];
        if (option == "-g" || option == "-t" || option == "-d")
            ++at;
        else if (option != "-b" && option != "-c" && option != "-s")
            return nullptr;
    }
    if (at + 1 >= args.size() || args[at] != "daemon")
        return nullptr;
    return &args[at + 1];
}

// Whether `theirs`, the socket word of process `pid`, names the socket at `ours`: the same last
// name in the same folder. A relative path counts from each process's own working folder (the
// daemon's through /proc); the folders are compared as files, since the socket itself may be
// gone. A folder that cannot be examined leaves only the same absolute text.
bool sameSocketPath(pid_t pid, const std::string& theirs, const std::string& ours) {
    const auto split = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return std::make_pair(std::string("."), path);
        return std::make_pair(path.substr(0, std::max<std::size_t>(slash, 1)), path.substr(slash + 1));
    };
    const auto [theirFolder, theirName] = split(theirs);
    const auto [ourFolder, ourName] = split(ours);
    if (theirName != ourName)
        return false;
    const std::string theirPlace = theirFolder[0] == '/' ? theirFolder : procPath(pid, "cwd") + "/" + theirFolder;
    struct stat theirStatus {};
    struct stat ourStatus {};
    if (::stat(theirPlace.c_str(), &theirStatus) == 0 && ::stat(ourFolder.c_str(), &ourStatus) == 0)
        return theirStatus.st_dev == ourStatus.st_dev && theirStatus.st_ino == ourStatus.st_ino;
    return theirs[0] == '/' && theirs == ours;
}

enum class PidHolder { Gone, OwnDaemon, Other };

// Whether the process at `pid` is this program's daemon of the socket at `socketPath`. A PID
// file outlives a daemon that crashed, and its number may since have gone to anything: another
// program, this program in another mode, the daemon of another socket. Its command line must
// be the daemon mode's with this socket; and the program must be this one, by its executable
// or, failing that (the program was replaced since, or its link is not ours to read), by name.
PidHolder pidHolder(pid_t pid, const char* socketPath) {
    if (pid == ::getpid())
        return PidHolder::Other;
    std::FILE* file = std::fopen(procPath(pid, "cmdline").c_str(), "re");
    if (file == nullptr)
        return errno == ENOENT ? PidHolder::Gone : PidHolder::Other;
    std::string cmdline;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        cmdline.append(chunk, n);
    std::fclose(file);
    // NUL-separated arguments; a process that has ended its life as a zombie has none.
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    const std::string* socket = daemonSocketWord(args);
    if (socket == nullptr || !sameSocketPath(pid, *socket, socketPath))
        return PidHolder::Other;

    struct stat own {};
    struct stat theirs {};
    if (::stat("/proc/self/exe", &own) == 0 && ::stat(procPath(pid, "exe").c_str(), &theirs) == 0 &&
        own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino)
        return PidHolder::OwnDaemon;
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return PidHolder::Other;
    const std::string program = baseName(std::string(self, static_cast<std::size_t>(length)));
    return baseName(args[0]) == program ? PidHolder::OwnDaemon : PidHolder::Other;
}

}  // namespace

int daemonize(Context& context, bool background) {
    if (!background)
        return 0;
    // Whatever stdio still holds would otherwise be written by both processes.
    context.host().flushOut();
    const pid_t pid = ::fork();
    if (pid < 0) {
        context.logMessage(PriorityError, "fork(): %s\n", std::strerror(errno));
        return StatusFatal;
    }
    if (pid > 0)
        _exit(0);
    // Only the child can be sure not to lead a process group, which setsid requires.
    ::setsid();
    return 0;
}

bool removeStaleFile(Context& context, const char* path, FileType type) {
    struct stat status {};
    if (::lstat(path, &status) != 0) {
        if (errno == ENOENT)
            return true;
        context.logMessage(PriorityError, "lstat(\"%s\"): %s\n", path, std::strerror(errno));
        return false;
    }
    const bool expected = type == FileType::Socket ? S_ISSOCK(status.st_mode) : S_ISREG(status.st_mode);
    if (!expected) {
        context.logMessage(PriorityError, "\"%s\" already exists and is not a %s\n", path,
                           type == FileType::Socket ? "socket" : "regular file");
        return false;
    }
    if (std::remove(path) != 0) {
        context.logMessage(PriorityError, "remove(\"%s\"): %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

void reportReadError(Context& context, std::FILE* stream, const char* path) {
    if (std::ferror(stream))
        context.logMessage(PriorityError, "read(\"%s\"): %s\n", path, std::strerror(errno));
    else
        context.logMessage(PriorityError, "read(\"%s\"): EOF\n", path);
}

bool sendCommand(Context& context, const char* socketPath, const char* text) {
    UniqueFd fd(localDatagramSocket());
    if (!fd) {
        context.logMessage(PriorityError, "socket(): %s\n", std::strerror(errno));
        return false;
    }
    const SocketAddress address(socketPath);
    if (!address.valid()) {
        context.logMessage(PriorityError, "out of memory\n");
        return false;
    }
    const ssize_t sent = ::sendto(fd.get(), text, std::strlen(text), MSG_NOSIGNAL, address.get(), address.length());
    const int error = errno;
    fd.reset();
    if (sent < 0) {
        context.logMessage(PriorityError, "sendto(\"%s\"): %s\n", socketPath, std::strerror(error));
        return false;
    }
    return true;
}

bool parsePidLine(const char* line, long& pid) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(line, &end, 10);
    if (end == line || *end != '\n' || errno != 0 || value < 0 || value > INT32_MAX)
        return false;
    pid = value;
    return true;
}

int stopDaemon(Context& context, const char* socketPath, const char* pidPath) {
    long pid = -1;
    if (pidPath != nullptr) {
        std::FILE* file = std::fopen(pidPath, "re");
        if (file == nullptr) {
            if (errno != ENOENT) {
                context.printErr("%s: %s\n", pidPath, std::strerror(errno));
                return StatusFatal;
            }
        } else {
            FileCloser closer(file);
            char line[128];
            if (std::fgets(line, sizeof line, file) == nullptr) {
                reportReadError(context, file, pidPath);
                return StatusFatal;
            }
            closer.close();
            if (!parsePidLine(line, pid)) {
                context.printErr("malformed PID in \"%s\"\n", pidPath);
                return StatusFatal;
            }
        }
    }

    struct stat status {};
    if (::lstat(socketPath, &status) == 0 && S_ISSOCK(status.st_mode) && sendCommand(context, socketPath, "stop"))
        pid = -1;

    // 0 and 1 would reach the caller's process group and init: never signal them.
    if (pid <= 1)
        return 0;
    switch (pidHolder(static_cast<pid_t>(pid), socketPath)) {
    case PidHolder::Gone:
        break;
    case PidHolder::Other:
        // The daemon is gone and its number now names someone else, who is left alone.
        context.printErr("kill(): %s\n", std::strerror(ESRCH));
        break;
    case PidHolder::OwnDaemon:
        if (::kill(static_cast<pid_t>(pid), SIGINT) != 0 && errno != ESRCH)
            context.printErr("kill(): %s\n", std::strerror(errno));
        break;
    }
    return 0;
}

int Daemon::runDaemon(bool background, const char* socketPath, const char* pidPath) {
    // stop's last resort is SIGINT, which the daemon leaves at its default action: ending it.
    // A start in the background of a script inherits SIGINT ignored, and maybe blocked.
    struct sigaction interrupt {};
    interrupt.sa_handler = SIG_DFL;
    sigemptyset(&interrupt.sa_mask);
    ::sigaction(SIGINT, &interrupt, nullptr);
    sigset_t interruptOnly;
    sigemptyset(&interruptOnly);
    sigaddset(&interruptOnly, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &interruptOnly, nullptr);

    UniqueFd probe(localDatagramSocket());
    if (!probe) {
        context_.logMessage(PriorityError, "socket(): %s\n", std::strerror(errno));
        return StatusFatal;
    }
    const SocketAddress address(socketPath);
    if (!address.valid()) {
        context_.logMessage(PriorityError, "out of memory\n");
        return StatusFatal;
    }
    // Starts on one socket path take turns from the probe to the bind: two at the same moment
    // would both find nobody answering, and the later bind would take the socket from the
    // first. The one that waited then meets the first daemon's socket in its probe.
    UniqueFd lock(-1);
    if (!openStartLock(context_, socketPath, lock))
        return StatusFatal;
    if (lock && otherStartHolds(lock.get())) {
        context_.logMessage(PriorityError, "already running\n");
        return StatusFatal;
    }
    if (::sendto(probe.get(), "nop", 3, MSG_NOSIGNAL, address.get(), address.length()) >= 0) {
        context_.logMessage(PriorityError, "already running\n");
        return StatusFatal;
    }
    probe.reset();

    if (pidPath != nullptr && !removeStaleFile(context_, pidPath, FileType::RegularFile))
        return StatusFatal;
    if (!removeStaleFile(context_, socketPath, FileType::Socket))
        return StatusFatal;

    UniqueFd socket(localDatagramSocket());
    if (!socket) {
        context_.logMessage(PriorityError, "socket(): %s\n", std::strerror(errno));
        return StatusFatal;
    }
    // Only the owner may send commands.
    const mode_t oldMask = ::umask(077);
    const int bound = ::bind(socket.get(), address.get(), address.length());
    const int bindError = errno;
    ::umask(oldMask);
    if (bound != 0) {
        context_.logMessage(PriorityError, "bind(\"%s\"): %s\n", socketPath, std::strerror(bindError));
        return StatusFatal;
    }
    // From here on the socket answers the next start's probe.
    lock.reset();

    const int detached = daemonize(context_, background);
    if (detached != 0)
        return detached;

    if (pidPath != nullptr) {
        // The stale file is gone: a link that appears in its place is not followed.
        const int fd = ::open(pidPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
        if (file == nullptr) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            context_.logMessage(PriorityError, "open(\"%s\"): %s\n", pidPath, std::strerror(error));
            return StatusFatal;
        }
        FileCloser closer(file);
        std::fprintf(file, "%ld\n", static_cast<long>(::getpid()));
        if (std::ferror(file) || std::fflush(file) != 0) {
            const int error = errno;
            closer.close();
            context_.logMessage(PriorityError, "write(\"%s\"): %s\n", pidPath, std::strerror(error));
            std::remove(pidPath);
            return StatusFatal;
        }
        if (closer.close() != 0) {
            context_.logMessage(PriorityError, "close(\"%s\"): %s\n", pidPath, std::strerror(errno));
            std::remove(pidPath);
            return StatusFatal;
        }
    }

    serveCommands(socket.get(), socketPath);

    if (pidPath != nullptr)
        std::remove(pidPath);
    return 0;
}

void Daemon::search(const char* path, int port) {
    // One command must not end the service, whatever the search runs into.
    try {
        search_(path, port);
    } catch (const std::exception& e) {
        context_.logMessage(PriorityError, "Exception: %s\n", e.what());
    }
}

void Daemon::serveCommands(int socket, const char* socketPath) {
    search("", -1);
    char buffer[BufferSize];
    for (;;) {
        const ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
        if (received < 0) {
            context_.logMessage(PriorityError, "recv(\"%s\"): %s\n", socketPath, std::strerror(errno));
            return;
        }
        if (received >= BufferSize) {
            context_.logMessage(PriorityError, "message too big\n");
            continue;
        }
        buffer[received] = '\0';
        context_.logMessage(PriorityInfo, "received command: %s\n", buffer);
        // A NUL inside the datagram would hide the rest of it from every comparison.
        if (std::strlen(buffer) != static_cast<std::size_t>(received)) {
            context_.logMessage(PriorityError, "invalid command: %s\n", buffer);
            continue;
        }
        if (!runCommand(buffer))
            return;
    }
}

bool Daemon::runCommand(const char* text) {
    if (std::strcmp(text, "stop") == 0)
        return false;
    if (std::strcmp(text, "nop") == 0)
        return true;
    const bool isAdd = std::strcspn(text, " ") == 3 && std::strncmp(text, "add", 3) == 0;
    if (!isAdd || !parseAddCommand(text + 3))
        context_.logMessage(PriorityError, "invalid command: %s\n", text);
    return true;
}

bool Daemon::parseAddCommand(const char* rest) {
    const char* p = rest;
    skipBlanks(p);
    if (std::strncmp(p, "usb ", 4) != 0)
        return false;
    p += 4;
    skipBlanks(p);
    long bus = 0;
    if (!readUsbNumber(p, bus) || *p != ' ')
        return false;
    skipBlanks(p);
    long device = 0;
    if (!readUsbNumber(p, device) || (*p != ' ' && *p != '\0'))
        return false;
    skipBlanks(p);
    if (*p != '\0')
        return false;

    const std::string path = usbDevicePath(static_cast<int>(bus), static_cast<int>(device));
    const int delay = context_.settings().searchDelayMs;
    if (delay > 0)
        context_.host().sleepMs(static_cast<unsigned>(delay));
    search(path.c_str(), 0);
    return true;
}

}  // namespace scribotinit

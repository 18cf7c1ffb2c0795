// Runs code in a child process whose system log is a datagram socket of ours: the
// child enters a private mount namespace, mounts a tmpfs over /dev there (the host's
// /dev is never touched) and serves /dev/log. Needs root; without it the result is
// empty and the caller skips.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pipetest {

// One captured message: the priority and the text behind "<ident>: ".
struct SyslogMessage {
    int priority = -1;
    std::string ident;
    std::string text;
};

inline SyslogMessage parseSyslog(const std::string& raw) {
    SyslogMessage m;
    if (raw.size() > 2 && raw[0] == '<') {
        m.priority = std::atoi(raw.c_str() + 1);
    }
    // "<14>Mmm dd hh:mm:ss IDENT: text"
    const std::size_t close = raw.find('>');
    const std::size_t identStart = close == std::string::npos ? 0 : close + 1 + 16;
    const std::size_t colon = raw.find(": ", identStart);
    if (identStart < raw.size() && colon != std::string::npos) {
        m.ident = raw.substr(identStart, colon - identStart);
        m.text = raw.substr(colon + 2);
    } else {
        m.text = raw;
    }
    return m;
}

enum class Capture { kDone, kUnavailable, kFailed };

// Collects the messages body sends to the system log, in order. kUnavailable when
// the namespace cannot be set up (not root, or no right to mount). The child also
// gets a /dev/full for write errors.
inline Capture captureSyslog(const std::function<void()>& body, std::vector<SyslogMessage>& messages) {
    messages.clear();
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return Capture::kFailed;
    }
    const pid_t pid = fork();
    if (pid == -1) {
        ::close(result[0]);
        ::close(result[1]);
        return Capture::kFailed;
    }
    if (pid == 0) {
        ::close(result[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            _exit(77);
        }
        mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7));
        const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (sock == -1 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            _exit(78);
        }
        body();
        // syslog() has handed every message to the socket before returning.
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            const std::uint32_t length = static_cast<std::uint32_t>(n);
            if (write(result[1], &length, sizeof length) != sizeof length ||
                write(result[1], buffer, length) != static_cast<ssize_t>(length)) {
                _exit(79);
            }
        }
        _exit(0);
    }
    ::close(result[1]);
    std::string all;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{result[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(result[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return Capture::kUnavailable;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Capture::kFailed;
    }
    std::size_t at = 0;
    while (at + 4 <= all.size()) {
        std::uint32_t length;
        std::memcpy(&length, all.data() + at, 4);
        at += 4;
        messages.push_back(parseSyslog(all.substr(at, length)));
        at += length;
    }
    return Capture::kDone;
}

}  // namespace pipetest

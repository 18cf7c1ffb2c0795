// Child processes for the tests: spawned programs with their output in files, or a
// function run in a forked child. Waits are bounded: a pidfd tells when the child ends.
// A child still running when its object goes is killed and reaped.
#pragma once

#include "../support/TestFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using testsupport::readFile;

// Polls `path` until `done(contents)` holds; false after the time-out.
inline bool waitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done(readFile(path)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline bool waitForText(const std::string& path, const std::string& text, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitForFile(
        path,
        [&](const std::string& s) {
            std::size_t n = 0;
            for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
                ++n;
            return n >= count;
        },
        timeout);
}

class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> env;  // NAME=value, added to (or replacing in) the test's own
        std::string stdoutPath;        // empty: /dev/null
        std::string stderrPath;        // empty: /dev/null
        bool ownProcessGroup = false;  // the child leads a new process group
        std::vector<int> blockedSignals;  // the child's signal mask (else none is blocked)
    };

    static Process spawn(const Options& o) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& add : o.env)
                replaced = replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
            if (!replaced)
                env.push_back(entry);
        }
        env.insert(env.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = o.argv;
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, o.stdoutPath.empty() ? "/dev/null" : o.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, o.stderrPath.empty() ? "/dev/null" : o.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t mask;
        sigemptyset(&mask);
        for (int blocked : o.blockedSignals)
            sigaddset(&mask, blocked);
        posix_spawnattr_setsigmask(&attr, &mask);
        short flags = POSIX_SPAWN_SETSIGMASK;
        if (o.ownProcessGroup) {
            posix_spawnattr_setpgroup(&attr, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr, flags);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot run " + o.argv[0] + ": " + std::strerror(rc));
        return Process(pid);
    }

    // Runs `child` in a forked copy of the test; its result is the exit status.
    static Process fork(const std::function<int()>& child) {
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0)
            _exit(child());
        return Process(pid);
    }

    // A process that is not (yet) this one's child: a daemon whose parent went. With this
    // process as child subreaper it becomes ours once its parent has ended.
    static Process adopt(pid_t pid) { return Process(pid); }

    Process(Process&& other) noexcept
        : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_), ended_(other.ended_) {
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    // A launcher passes SIGTERM on to what it runs, so nothing is left behind; SIGKILL
    // only when that did not end it.
    ~Process() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGTERM);
            if (!wait(std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                wait(std::chrono::seconds(10));
            }
        }
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    pid_t pid() const { return pid_; }
    bool signal(int sig) const { return ::kill(pid_, sig) == 0; }

    // The exit code, or 128 + the signal that ended it; nullopt while it runs past the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (ended_)
            return status_;
        pollfd p{pidfd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready <= 0)
            return std::nullopt;
        // Ended; an adopted process may need a moment until it is reparented to us.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ended_ = true;
                status_ = -1;  // gone, but not ours to reap
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    bool running() {
        pollfd p{pidfd_, POLLIN, 0};
        return !ended_ && ::poll(&p, 1, 0) == 0;
    }

private:
    explicit Process(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        if (pidfd_ < 0)
            throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    }

    pid_t pid_;
    int pidfd_;
    int status_ = -1;
    bool ended_ = false;
};

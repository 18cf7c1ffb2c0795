// What the USB and end-to-end tests of qxvchelper share: a scratch directory, zlib, and the
// helper program run as the plug-in runs it, with two pipes that carry PipeFrames.
#pragma once

#include "../support/TestFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace channel_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A scratch directory, removed with everything in it.
class TempDir : public testsupport::TempDir {
public:
    // Every scratch directory's name begins with this prefix. Creating and removing the directory
    // is left to the testsupport base.
    TempDir() : testsupport::TempDir("qxvc-test.") {}
};

using testsupport::readFile;

// Counts matches that do not overlap, because each search resumes after the end of the last match.
// For example, countOf("aaaa", "aa") is 2.
inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

inline Bytes deflate(const Bytes& data) {
    // compressBound gives the worst-case size. compress2 at level 9 writes zlib-format data and
    // stores the real size back into n, and the buffer is trimmed to that size.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    if (compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(n);
    return out;
}

// Deterministic bytes: the same n and seed always give the same output. Each byte is bits 16 to 23
// of the state after one linear congruential step, and unsigned wraparound is well defined.
inline Bytes pattern(std::size_t n, unsigned seed = 7) {
    Bytes out(n);
    unsigned x = seed;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// A frame as read back from the helper: the command byte, and a payload whose length comes from
// the 4-byte header.
struct Frame {
    std::uint8_t command = 0;
    Bytes payload;
};

// qxvchelper started as the plug-in starts it: fork and exec with the helper's ends of two
// pipes on its command line. The test keeps the other ends and plays the plug-in.
class HelperProcess {
public:
    // extra: the words after the two fds, e.g. {"5", "/tmp/trace.log"}.
    explicit HelperProcess(const std::vector<std::string>& extra) {
        int toHelper[2];
        int fromHelper[2];
        // Both pipes are close-on-exec, so start() clears the flag only on the helper's two ends.
        // The ends the test keeps never reach the child.
        if (pipe2(toHelper, O_CLOEXEC) != 0 || pipe2(fromHelper, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<std::string> words{QXVCHELPER_PATH, std::to_string(toHelper[0]), std::to_string(fromHelper[1])};
        words.insert(words.end(), extra.begin(), extra.end());
        // Once the child has its copies, the parent closes the helper's ends. The helper is then
        // the only writer on fromHelper, so waitEof sees end of file when the helper closes its
        // end.
        start(words, {toHelper[0], fromHelper[1]}, -1);
        ::close(toHelper[0]);
        ::close(fromHelper[1]);
        writeFd_ = toHelper[1];
        readFd_ = fromHelper[0];
    }

    // Any command line; stderr is captured.
    static HelperProcess raw(const std::vector<std::string>& args) { return HelperProcess(args, RawTag{}); }

    // The source is left with pid -1 and every fd -1, so its destructor closes nothing and waits
    // for no process.
    HelperProcess(HelperProcess&& o) noexcept
        : pid_(o.pid_), pidFd_(o.pidFd_), writeFd_(o.writeFd_), readFd_(o.readFd_), errFd_(o.errFd_) {
        o.pid_ = -1;
        o.pidFd_ = o.writeFd_ = o.readFd_ = o.errFd_ = -1;
    }
    HelperProcess& operator=(HelperProcess&&) = delete;

    ~HelperProcess() {
        // Closing the pipes first lets the helper notice that the plug-in has gone and stop on its
        // own. It gets 10 seconds before SIGKILL, and a blocking waitpid then reaps it. pidFd_
        // goes last because waitExit polls it.
        closeWrite();
        closeRead();
        closeFd(errFd_);
        if (pid_ > 0 && !exited_) {
            if (!waitExit(std::chrono::seconds(10))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        closeFd(pidFd_);
    }

    void sendFrame(std::uint8_t command, const Bytes& payload = {}) {
        // The header is the command followed by a 24-bit little-endian length. For example, 300
        // bytes give {command, 0x2c, 0x01, 0x00}.
        Bytes frame{command, static_cast<std::uint8_t>(payload.size() & 0xff),
                    static_cast<std::uint8_t>((payload.size() >> 8) & 0xff),
                    static_cast<std::uint8_t>((payload.size() >> 16) & 0xff)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        std::size_t done = 0;
        // A blocking write may still be partial, so the loop goes on until the whole frame is out.
        // A write that fails or writes nothing throws.
        while (done < frame.size()) {
            const ssize_t n = ::write(writeFd_, frame.data() + done, frame.size() - done);
            if (n <= 0) {
                throw std::runtime_error("write to helper failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void sendData(const Bytes& chunk) { sendFrame(0x00, chunk); }

    // The next frame, or nullopt at the deadline or at end of file.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        Bytes header;
        if (!readExact(header, 4, deadline)) {
            return std::nullopt;
        }
        Frame frame;
        frame.command = header[0];
        // For example, the header {0, 0x2c, 0x01, 0} gives a length of 300. For length 0,
        // readExact succeeds at once and the payload is empty.
        const std::size_t length = header[1] | (header[2] << 8) | (header[3] << 16);
        if (!readExact(frame.payload, length, deadline)) {
            return std::nullopt;
        }
        return frame;
    }

    // The next data frame; pings on the way are counted.
    std::optional<Bytes> readData(std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The time left is computed again on each turn, so the whole call, including the
            // frames it skips, is bounded by timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            std::optional<Frame> frame = readFrame(left);
            if (!frame) {
                return std::nullopt;
            }
            // A ping is command 0x80 with no payload. Other commands that are not data are
            // recorded in unexpected and skipped. Only command 0x00 ends the loop.
            if (frame->command == 0x80 && frame->payload.empty()) {
                ++pings;
                continue;
            }
            if (frame->command != 0x00) {
                unexpected.push_back(frame->command);
                continue;
            }
            return frame->payload;
        }
    }

    // Sends a packet and returns the reply.
    std::optional<Bytes> request(const Bytes& packet) {
        // The reply is not matched to the packet: whatever data frame comes next is returned.
        sendData(packet);
        return readData();
    }

    // The next data frame that is no input report; the input reports on the way are added
    // to `inputs`.
    std::optional<Bytes> readReply(std::vector<Bytes>& inputs, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::optional<Bytes> data = readData(left);
            // Input reports are gathered in arrival order. The first data frame that is not an
            // input report is returned, even an empty one, as is nullopt at the deadline.
            if (!data || data->empty() || (*data)[0] != kInputReport) {
                return data;
            }
            inputs.push_back(std::move(*data));
        }
    }

    static constexpr std::uint8_t kInputReport = 3;

    // True once the helper's end of the pipe is closed; frames on the way are dropped.
    bool waitEof(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Frames that are still coming are read and thrown away. read gives 0 only once the
            // helper's write end is closed.
            if (!waitReadable(readFd_, deadline)) {
                return false;
            }
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return false;
            }
        }
    }

    bool waitExit(std::chrono::milliseconds timeout) {
        if (exited_) {
            return true;
        }
        // The pidfd becomes readable when the child exits, so this waits with a time-out instead
        // of blocking in waitpid. exited_ makes a second call return true without calling waitpid
        // again.
        if (!waitReadable(pidFd_, Clock::now() + timeout)) {
            return false;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return false;
        }
        exited_ = true;
        status_ = status;
        return true;
    }
    // The exit status, or 128 + signal.
    int exitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }

    std::string stderrText() {
        std::string text;
        char buffer[1024];
        for (;;) {
            // This blocks until end of file, which comes once the helper, the only holder of the
            // stderr pipe's write end, has exited.
            const ssize_t n = ::read(errFd_, buffer, sizeof buffer);
            if (n <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }
    void closeWrite() { closeFd(writeFd_); }
    void closeRead() { closeFd(readFd_); }

    // readData increments pings for each ping it skips, and callers may also add to it. unexpected
    // holds the commands of the non-data frames readData skipped.
    int pings = 0;
    std::vector<std::uint8_t> unexpected;

private:
    // The tag keeps the raw constructor apart from the public one, which takes the same vector
    // type.
    struct RawTag {};
    // The words are passed as they are, with no frame pipes. Only stderr goes to a pipe, and its
    // write end is closed in the parent so that stderrText reaches end of file once the helper is
    // gone.
    HelperProcess(const std::vector<std::string>& args, RawTag) {
        int errPipe[2];
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<std::string> words{QXVCHELPER_PATH};
        words.insert(words.end(), args.begin(), args.end());
        start(words, {}, errPipe[1]);
        ::close(errPipe[1]);
        errFd_ = errPipe[0];
    }

    void start(const std::vector<std::string>& words, const std::vector<int>& inherited, int errFd) {
        // argv is built before fork, so the child only has to call async-signal-safe functions.
        // The c_str pointers stay valid because words outlives execv.
        std::vector<char*> argv;
        for (const std::string& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            for (int fd : inherited) {
                // Clearing FD_CLOEXEC on just these fds lets them survive execv under the numbers
                // already written on the command line.
                fcntl(fd, F_SETFD, 0);
            }
            if (errFd >= 0) {
                // The fd that dup2 creates does not carry close-on-exec, so the helper keeps the
                // pipe as its stderr.
                dup2(errFd, 2);
            }
            execv(argv[0], argv.data());
            // If execv fails, the child ends at once with status 127, which waitExit and
            // exitStatus then report.
            _exit(127);
        }
        // pidfd_open is called through syscall, and its fd is what waitExit polls.
        pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidFd_ < 0) {
            throw std::runtime_error("pidfd_open failed");
        }
    }

    static bool waitReadable(int fd, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            // POLLHUP is reported even though only POLLIN is asked for, so a closed peer also
            // counts as readable and the following read returns 0. After EINTR, the time left is
            // computed again.
            const int rc = poll(&p, 1, static_cast<int>(left.count()));
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    bool readExact(Bytes& out, std::size_t n, Clock::time_point deadline) {
        // out is resized to n up front. When the call returns false, out holds only part of the
        // bytes, or none.
        out.resize(n);
        std::size_t done = 0;
        while (done < n) {
            if (!waitReadable(readFd_, deadline)) {
                return false;
            }
            const ssize_t got = ::read(readFd_, out.data() + done, n - done);
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    // Setting fd to -1 makes a later close, such as the destructor's after closeWrite, do nothing.
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // A value of -1 means there is no such process or fd.
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int writeFd_ = -1;
    int readFd_ = -1;
    int errFd_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace channel_test

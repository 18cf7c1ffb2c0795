// Real pipes, a Pipe that records what it receives, and a scratch directory.
#pragma once

#include "channelaccess/Pipe.h"
#include "../support/TestFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pipetest {

using Bytes = std::vector<std::uint8_t>;

// Both ends of one pipe, closed by the destructor unless released.
struct PipeFds {
    // -1 marks an end that is closed or has been released; every close and release path tests for
    // it.
    int read = -1;
    int write = -1;
    PipeFds() {
        int fds[2];
        // O_CLOEXEC keeps both ends out of any exec'd child; on failure the constructor throws, so
        // an object never holds only one end.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        read = fds[0];
        write = fds[1];
    }
    // Closing resets each field to -1, so an end closed early by closeRead/closeWrite is not
    // closed a second time here.
    ~PipeFds() {
        closeRead();
        closeWrite();
    }
    PipeFds(const PipeFds&) = delete;
    PipeFds& operator=(const PipeFds&) = delete;
    void closeRead() {
        if (read != -1) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write != -1) {
            ::close(write);
            write = -1;
        }
    }
    // Hands the fd to the caller, who then owns it; the destructor no longer touches it, and a
    // second release returns -1.
    int releaseRead() { return std::exchange(read, -1); }
    int releaseWrite() { return std::exchange(write, -1); }
};

// nullData is true when received() got a null pointer, which tells that case apart from a non-null
// zero-length payload, since both leave payload empty.
struct Frame {
    std::uint8_t command = 0;
    Bytes payload;
    bool nullData = false;
};

class RecordingPipe : public Pipe {
public:
    explicit RecordingPipe(const char* name = "TestPipe") : Pipe(name) {}
    ~RecordingPipe() override { close(); }

    // The frame is stored and waiters are notified before the optional throw, so a refused command
    // still counts toward waitFor and waitUntil.
    void received(std::uint8_t command, const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> hold(mutex_);
        frames_.push_back({command, data != nullptr ? Bytes(data, data + length) : Bytes(), data == nullptr});
        changed_.notify_all();
        if (throwOn_ && command == *throwOn_) {
            throw std::runtime_error("refused by the test");
        }
    }

    // True when at least n frames arrived within the deadline.
    bool waitFor(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate form survives spurious wakeups; the result is false if fewer than n frames
        // arrived before the deadline.
        return changed_.wait_for(hold, deadline, [&] { return frames_.size() >= n; });
    }
    // True when the frames received so far satisfy pred within the deadline.
    bool waitUntil(const std::function<bool(const std::vector<Frame>&)>& pred,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, deadline, [&] { return pred(frames_); });
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the pipe keeps
    // receiving.
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> hold(mutex_);
        return frames_;
    }
    // Only one command can refuse at a time; a later call replaces the earlier one.
    void throwOn(std::uint8_t command) { throwOn_ = command; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::optional<std::uint8_t> throwOn_;
};

// Reads exactly n bytes from a (possibly non-blocking) fd, or fewer at the deadline
// or end of file.
inline Bytes readBytes(int fd, std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Each read is capped at the bytes still wanted, so nothing past byte n is consumed from the
    // fd.
    std::vector<std::uint8_t> buffer(65536);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error falls back to the loop, which recomputes the time left and stops
        // once it reaches zero.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // A negative result, such as EAGAIN on a non-blocking fd, is simply retried; only 0 (end
        // of file) ends the loop early.
        const ssize_t r = ::read(fd, buffer.data(), std::min(buffer.size(), n - out.size()));
        if (r == 0) {
            break;
        }
        if (r > 0) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + r);
        }
    }
    return out;
}

// Bytes readable now, without waiting.
inline std::size_t readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Returns 1 when poll reports POLLIN right now and 0 otherwise, not a byte count.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
}

// Loops over partial writes until every byte is written; any write error, including EAGAIN on a
// full non-blocking pipe, throws.
inline void writeAll(int fd, const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (w < 0) {
            throw std::runtime_error("write");
        }
        at += static_cast<std::size_t>(w);
    }
}

// The header comes from PipeFrame::encodeHeader and the payload follows it unchanged; a size the
// encoder refuses throws instead of producing a short frame.
inline Bytes frameBytes(std::uint8_t command, const Bytes& payload) {
    std::uint8_t header[PipeFrame::kHeaderSize];
    if (!PipeFrame::encodeHeader(command, payload.size(), header)) {
        throw std::runtime_error("frame too big");
    }
    Bytes out(sizeof header + payload.size());
    std::copy(header, header + sizeof header, out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + sizeof header);
    return out;
}

// A scratch directory, removed with everything in it.
class TempDir : public testsupport::TempDir {
public:
    // The directory is created with the prefix qp-test-.
    TempDir() : testsupport::TempDir("qp-test-") {}
};

using testsupport::readFile;

// Splits on '\n': a trailing newline adds no empty last line, an empty text gives no lines, and
// consecutive newlines give empty entries.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The fds this process has open now.
inline std::vector<int> openFds() {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

}  // namespace pipetest

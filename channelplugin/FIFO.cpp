/*
 * Connects a Pipe to two named FIFOs: the read end opens first, the write end is retried until a
 * reader exists, and both fds go to Pipe::open, while every failure throws after closing the read
 * end.
 */
#include "channelplugin/FIFO.h"

#include "quorb/FormatToMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kRetryInterval{100};

}  // namespace

FIFO::FIFO(const char* name) : Pipe(name) {}

FIFO::FIFO(const char* name, const char* readPath, const char* writePath, int timeoutMs) : Pipe(name) {
    open(readPath, writePath, timeoutMs);
}

FIFO::~FIFO() { close(); }

void FIFO::open(const char* readPath, const char* writePath, int timeoutMs) {
    // Without O_NONBLOCK, opening a FIFO for reading would block until a writer appeared.
    const int readFd = ::open(readPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readFd == -1) {
        throw std::runtime_error(quorb::formatString("%s: %s", readPath, std::strerror(errno)));
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int writeFd = ::open(writePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writeFd != -1) {
            Pipe::open(readFd, writeFd, true);
            return;
        }
        // Saved before ::close, which may change errno, so the message names the write end's
        // error.
        const int err = errno;
        if (err != ENXIO) {
            ::close(readFd);
            throw std::runtime_error(quorb::formatString("%s: %s", writePath, std::strerror(err)));
        }
        // With timeoutMs 250, tries fall near 0, 100, 200 and 300 ms; after the fourth, elapsed
        // reaches 250 and the loop ends.
        if (timeoutMs >= 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (elapsed.count() >= timeoutMs) {
                break;
            }
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    ::close(readFd);
    throw std::runtime_error("timeout");
}

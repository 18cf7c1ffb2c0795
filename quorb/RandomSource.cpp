/*
 * Keeps one descriptor of /dev/urandom. open() opens it on demand, the destructor closes it, and
 * read() calls read(2) in a loop until count bytes arrive.
 */
#include "quorb/RandomSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace quorb {

struct RandomSource::Impl {
    int fd = -1;
};

RandomSource::RandomSource() : impl_(std::make_unique<Impl>()) {}

RandomSource::~RandomSource() {
    if (impl_->fd != -1) {
        ::close(impl_->fd);
    }
}

bool RandomSource::open() {
    if (impl_->fd != -1) {
        return true;
    }
    impl_->fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    return impl_->fd != -1;
}

bool RandomSource::read(void* buffer, std::size_t count) {
    if (impl_->fd == -1) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // Zeroing first means that, after a failed or short read, the bytes not yet filled are zero
    // rather than whatever the buffer held.
    std::memset(bytes, 0, count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(impl_->fd, bytes + done, count - done);
        // End of file or an error stops the loop as a failure instead of retrying.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quorb

/*
 * Keeps a permission mode and an inheritability flag. Callers build these up with setDefault,
 * clear and grant. The flag reaches a descriptor through fcntl in applyTo, and the mode is read
 * back with getMode.
 */
#include "quorb/FileAttributes.h"

#include <fcntl.h>

namespace quorb {

struct FileAttributes::Impl {
    std::uint32_t mode = 0644;
    bool inheritable = true;
};

FileAttributes::FileAttributes() : impl_(std::make_unique<Impl>()) {}

FileAttributes::~FileAttributes() = default;

std::uint32_t FileAttributes::getMode() const { return impl_->mode; }

bool FileAttributes::isInheritable() const { return impl_->inheritable; }

bool FileAttributes::setDefault(bool inheritable) {
    impl_->mode = 0666;
    impl_->inheritable = inheritable;
    return true;
}

bool FileAttributes::clear(int kind, bool inheritable) {
    if (kind < 0) {
        return false;
    }
    impl_->mode = 0;
    impl_->inheritable = inheritable;
    return true;
}

// Example: grant(1, 3) maps write and read to 6 and multiplies by 0100, adding 0600. grant(0, 2)
// adds 4 * 0111 = 0444. Bits are only ever added, so call clear first to narrow a mode.
bool FileAttributes::grant(int who, int rights) {
    if (who < 0 || who > 2 || rights > 7) {
        return false;
    }
    if (rights < 0) {
        rights = 7;
    }
    std::uint32_t bits = 0;
    if (rights & 1) {
        bits |= 2;  // write
    }
    if (rights & 2) {
        bits |= 4;  // read
    }
    if (rights & 4) {
        bits |= 1;  // execute
    }
    static const std::uint32_t classes[] = {0111, 0100, 0010};
    impl_->mode |= bits * classes[who];
    return true;
}

bool FileAttributes::applyTo(int fd) const {
    return fcntl(fd, F_SETFD, impl_->inheritable ? 0 : FD_CLOEXEC) != -1;
}

}  // namespace quorb

// Creation mode and inheritability of objects the library creates (named
// semaphores) or of descriptors it is handed.
#pragma once

#include <cstdint>
#include <memory>

namespace quorb {

class FileAttributes {
public:
    // Mode 0644, inheritable.
    FileAttributes();
    ~FileAttributes();

    FileAttributes(const FileAttributes&) = delete;
    FileAttributes& operator=(const FileAttributes&) = delete;

    std::uint32_t getMode() const;
    bool isInheritable() const;

    // Mode 0666. Always true.
    bool setDefault(bool inheritable);
    // Mode 0; false for a negative kind (the kind is not stored).
    bool clear(int kind, bool inheritable);
    // who: 0 owner, group and others alike, 1 owner, 2 group. rights: bit 1 write,
    // bit 2 read, bit 4 execute; negative means all three. False when either is
    // out of range.
    bool grant(int who, int rights);
    // Sets the descriptor's close-on-exec flag to the opposite of inheritable.
    bool applyTo(int fd) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorb

// printf-style formatting into a heap buffer that grows until the result fits,
// optionally up to a size limit. Copes with C libraries whose vsnprintf returns -1
// on truncation as well as with the standard ones.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace quorb {

class FormatToMemory {
public:
    // The contract of the C library's vsnprintf, which is the default formatter.
    using Formatter = int (*)(char* buffer, std::size_t size, const char* format, va_list args);

    // limit: the largest buffer in bytes including the NUL; 0 for none. A negative
    // limit throws InvalidArgument.
    explicit FormatToMemory(int limit = 0);
    // With another formatter; its truncation convention is probed for this object
    // alone instead of once per process.
    FormatToMemory(int limit, Formatter formatter);
    ~FormatToMemory();

    FormatToMemory(const FormatToMemory&) = delete;
    FormatToMemory& operator=(const FormatToMemory&) = delete;

    // Formats into the buffer and returns the length of the result. The text stays
    // valid until the next format or reset.
    int vformat(const char* format, va_list args);
    int format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Frees the buffer.
    void reset();

    // The last result; "" when there is no buffer.
    const char* text() const;
    int length() const { return length_; }
    // Current buffer size in bytes; 0 when there is no buffer.
    int capacity() const { return capacity_; }
    int limit() const { return limit_; }

private:
    void ensureBuffer();
    void resize(int size);
    int formatStandard(const char* format, va_list args);
    int formatLegacy(const char* format, va_list args);

    char* buffer_ = nullptr;
    int limit_;
    int capacity_ = 0;
    int length_ = 0;
    Formatter formatter_;
    int behaviour_;
};

// The formatted text as a string; every exception of FormatToMemory::vformat passes.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorb

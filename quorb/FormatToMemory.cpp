/*
 * Formats printf-style text into a malloc'd buffer owned by the object. The constructor settles
 * once, by a probe call, how the formatter reports truncation. vformat then takes one of two
 * paths. The standard path measures the result and formats again into an exactly sized buffer. The
 * legacy path doubles the buffer until a call succeeds. Each attempt formats from a fresh copy of
 * the argument list. The buffer is kept between calls, so later results reuse its size.
 */
#include "quorb/FormatToMemory.h"

#include "quorb/Exception.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorb {

namespace {

constexpr int kUnknown = -1;
constexpr int kStandard = 0;  // truncation returns the full length
constexpr int kLegacy = 1;    // truncation returns -1, maybe unterminated

constexpr const char* kLimitExceeded = "FormatToMemory::vformat(): maximum buffer size exceeded";

// Probed once per process. Atomic only so that two first constructors on different
// threads do not race; both would store the same value.
std::atomic<int> libraryBehaviour{kUnknown};

int callFormatter(FormatToMemory::Formatter formatter, char* buffer, std::size_t size,
                  const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = formatter(buffer, size, format, args);
    va_end(args);
    return n;
}

// Formats "123456" into 4 bytes of an x-filled array. A standard formatter returns 6 and leaves
// "123" plus a NUL. A legacy one returns -1 and leaves "1234" with no NUL. Any other outcome is
// refused.
int probe(FormatToMemory::Formatter formatter) {
    char bytes[8];
    std::memset(bytes, 'x', sizeof bytes);
    const int n = callFormatter(formatter, bytes, 4, "123456");
    if (n == 6 && std::memcmp(bytes, "123\0xxxx", 8) == 0) {
        return kStandard;
    }
    if (n == -1 && std::memcmp(bytes, "1234xxxx", 8) == 0) {
        return kLegacy;
    }
    throw Exception("FormatToMemory: snprintf() broken");
}

// Each formatter call consumes its own copy, so the caller's list is never used up.
class ArgsCopy {
public:
    explicit ArgsCopy(va_list args) { va_copy(copy_, args); }
    ~ArgsCopy() { va_end(copy_); }
    ArgsCopy(const ArgsCopy&) = delete;
    ArgsCopy& operator=(const ArgsCopy&) = delete;
    va_list& get() { return copy_; }

private:
    va_list copy_;
};

}  // namespace

FormatToMemory::FormatToMemory(int limit) : FormatToMemory(limit, nullptr) {}

FormatToMemory::FormatToMemory(int limit, Formatter formatter)
    : limit_(limit), formatter_(formatter != nullptr ? formatter : &std::vsnprintf) {
    if (limit < 0) {
        throw InvalidArgument("FormatToMemory: invalid argument aLimit");
    }
    // A caller's formatter is probed for each object and never touches the process-wide value,
    // which describes std::vsnprintf alone.
    if (formatter != nullptr) {
        behaviour_ = probe(formatter);
        return;
    }
    behaviour_ = libraryBehaviour.load(std::memory_order_relaxed);
    if (behaviour_ == kUnknown) {
        behaviour_ = probe(formatter_);
        libraryBehaviour.store(behaviour_, std::memory_order_relaxed);
    }
}

FormatToMemory::~FormatToMemory() { std::free(buffer_); }

const char* FormatToMemory::text() const { return buffer_ != nullptr ? buffer_ : ""; }

// The next vformat allocates afresh through ensureBuffer.
void FormatToMemory::reset() {
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    length_ = 0;
}

void FormatToMemory::ensureBuffer() {
    if (buffer_ != nullptr) {
        return;
    }
    // Example: limit 50 starts at 50 bytes, while limit 0 or 1000 starts at 128.
    const int size = (limit_ >= 1 && limit_ <= 127) ? limit_ : 128;
    buffer_ = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    if (buffer_ == nullptr) {
        throw std::bad_alloc();
    }
    capacity_ = size;
}

void FormatToMemory::resize(int size) {
    // On failure the old buffer stays ours.
    char* grown = static_cast<char*>(std::realloc(buffer_, static_cast<std::size_t>(size)));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    buffer_ = grown;
    capacity_ = size;
}

// va_end must run before an exception leaves, hence the catch and rethrow.
int FormatToMemory::format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        const int n = vformat(format, args);
        va_end(args);
        return n;
    } catch (...) {
        va_end(args);
        throw;
    }
}

int FormatToMemory::vformat(const char* format, va_list args) {
    length_ = 0;
    ensureBuffer();
    switch (behaviour_) {
    case kStandard:
        return formatStandard(format, args);
    case kLegacy:
        return formatLegacy(format, args);
    default:
        throw Exception("FormatToMemory::vformat(): unknown implemetation");
    }
}

int FormatToMemory::formatStandard(const char* format, va_list args) {
    int n;
    {
        ArgsCopy copy(args);
        n = formatter_(buffer_, static_cast<std::size_t>(capacity_), format, copy.get());
    }
    if (n < 0) {
        throw EncodingError("FormatToMemory::vformat(): vsnprintf() failed");
    }
    // n excludes the NUL, so the result fits only when n is strictly below the capacity: 127
    // characters fit in 128 bytes, but 128 do not.
    if (n < capacity_) {
        length_ = n;
        return n;
    }
    // n + 1 below would overflow int.
    if (n == INT_MAX) {
        throw Exception("FormatToMemory::vformat(): overflow");
    }
    if (limit_ != 0 && limit_ < n + 1) {
        throw FormatLimitExceeded(kLimitExceeded);
    }
    // Example: a 300-character result in a 128-byte buffer grows it to 301 bytes and formats
    // again. The second count must then fit that size.
    resize(n + 1);
    int m;
    {
        ArgsCopy copy(args);
        m = formatter_(buffer_, static_cast<std::size_t>(capacity_), format, copy.get());
    }
    if (m < 0) {
        throw EncodingError("FormatToMemory::vformat(): vsnprintf() failed");
    }
    if (m >= capacity_) {
        throw Exception("FormatToMemory::vformat(): vsnprintf() is inconsistent");
    }
    length_ = m;
    return m;
}

int FormatToMemory::formatLegacy(const char* format, va_list args) {
    for (;;) {
        // The last byte is kept out of the call: such libraries may leave a truncated
        // result unterminated.
        buffer_[capacity_ - 1] = '\0';
        int n;
        {
            ArgsCopy copy(args);
            n = formatter_(buffer_, static_cast<std::size_t>(capacity_ - 1), format, copy.get());
        }
        if (n >= capacity_) {
            throw Exception("FormatToMemory::vformat(): vsnprintf is broken");
        }
        if (n >= 0) {
            length_ = n;
            return n;
        }
        int size;
        if (limit_ != 0) {
            // Example with limit 1000 and capacity 128: the buffer grows to 256, then 512, then
            // 1000, because 512 is not below 500. If 1000 still truncates, this throws. A limit
            // from 1 to 127 throws at the first truncation, since the buffer already has that
            // size.
            if (capacity_ >= limit_) {
                throw FormatLimitExceeded(kLimitExceeded);
            }
            size = capacity_ < limit_ / 2 ? capacity_ * 2 : limit_;
        } else {
            // Nothing larger can be asked for: growing again would loop for ever.
            if (capacity_ == INT_MAX) {
                throw FormatLimitExceeded(kLimitExceeded);
            }
            // Doubling above 1073741822 would pass INT_MAX, so the last step stops at INT_MAX
            // instead.
            size = capacity_ > 1073741822 ? INT_MAX : capacity_ * 2;
        }
        resize(size);
    }
}

std::string formatString(const char* format, ...) {
    // With limit 0 the text may grow as far as memory and int allow.
    FormatToMemory formatter(0);
    va_list args;
    va_start(args, format);
    try {
        formatter.vformat(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    // The length is passed so the copy ends at the formatted result rather than at the first NUL:
    // a 0 written by %c is kept.
    return std::string(formatter.text(), static_cast<std::size_t>(formatter.length()));
}

}  // namespace quorb

// Absolute deadline on the realtime clock for waits such as sem_timedwait.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

namespace quorb {

// now + ms, with the microseconds carried into the seconds.
inline timespec deadlineAfter(const timeval& now, std::uint32_t ms) {
    const std::uint64_t micros =
        std::uint64_t{ms % 1000} * 1000 + static_cast<std::uint64_t>(now.tv_usec);
    timespec deadline{};
    deadline.tv_sec =
        now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(micros / 1000000);
    deadline.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
    return deadline;
}

}  // namespace quorb

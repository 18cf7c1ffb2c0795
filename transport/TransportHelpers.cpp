/*
 * Measures millisecond intervals on the portability layer's tick and writes byte buffers as one
 * hex log line of at most kHexDumpMaxBytes bytes.
 */
#include "transport/TransportHelpers.h"

#include "QXJCShared/OsHdr.h"
#include "QXJCShared/lprintf.h"

#include <cstdio>
#include <limits>
#include <string>

uint64_t currentTickMs() {
    return GetTickCountMs();
}

uint64_t elapsedMs(uint64_t start) {
    const uint64_t now = currentTickMs();
    if (start > now) {
        // Wrapped tick: with start = max - 5 and now = 3, the result is 3 + 5 = 8.
        return now + (std::numeric_limits<uint64_t>::max() - start);
    }
    return now - start;
}

void logHexDump(int level, const char* label, const uint8_t* data, uint32_t length) {
    if (!IsDebugLevel(level)) {
        return;
    }
    // Labels are program constants; the bound only guards the line length.
    constexpr size_t kMaxLabel = 256;
    std::string line(label != nullptr ? label : "");
    if (line.size() > kMaxLabel) {
        line.resize(kMaxLabel);
    }
    char item[32];
    std::snprintf(item, sizeof item, " - %u bytes: ", static_cast<unsigned>(length));
    line += item;
    // Null data shows no bytes but still states the length, and " ..." then follows because shown
    // is below length.
    const uint32_t shown = data == nullptr ? 0 : (length < kHexDumpMaxBytes ? length : kHexDumpMaxBytes);
    line.reserve(line.size() + shown * 3 + 8);
    for (uint32_t i = 0; i < shown; ++i) {
        std::snprintf(item, sizeof item, " %02x", data[i]);
        line += item;
    }
    if (shown < length) {
        line += " ...";
    }
    lprintf(level, "%s\n", line.c_str());
}

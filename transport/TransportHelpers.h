// Timing and hex-dump helpers shared by the transports and the pad device.
#pragma once

#include <cstdint>

// The portability layer's millisecond tick.
uint64_t currentTickMs();

// Milliseconds since `start` (a currentTickMs value); a start above now is
// treated as a wrapped tick.
uint64_t elapsedMs(uint64_t start);

// Most bytes one dump shows; longer data ends the line with " ..." so that
// the line stays well inside the logger's line buffer.
constexpr uint32_t kHexDumpMaxBytes = 4096;

// One log line at `level`: "<label> - <n> bytes:  xx xx ...". Nothing is
// formatted when the level is not enabled.
void logHexDump(int level, const char* label, const uint8_t* data, uint32_t length);

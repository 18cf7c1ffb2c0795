// Levelled trace lines of qxvchelper and the channel plug-in: one time-stamped line
// per call into a file whose name is a strftime pattern (so it follows the date or
// hour), or to the system log under the ident "QXVC" when no usable pattern is set.
//
// A call at level n writes when the process-wide level is >= n. Callers end no
// message with a newline; the facility adds it. Nothing here throws or reports
// failure: a file that cannot be used is noted in the system log, the pattern is
// dropped, and that line and every later one go to the system log.
#pragma once

#include <cstdarg>
#include <cstddef>

constexpr int kTraceError = 1;   // errors and notable events
constexpr int kTraceEvent = 3;   // protocol events
constexpr int kTraceDetail = 5;  // details and hex dumps

// Sets the level; the pattern stays.
void setTraceLevel(int level);
// Sets the file-name pattern (null or "" = system log) and the level. A new pattern
// re-arms the file after an earlier failure.
void setTraceFile(const char* pattern, int level);
// The level is >= level.
bool traceEnabled(int level);

// One line, without a level test.
void traceWrite(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

void traceError(const char* format, ...) __attribute__((format(printf, 1, 2)));   // level >= 1
void traceEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));   // level >= 3
void traceDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));  // level >= 5
void traceAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));  // no test

// At level >= 5: the bytes in lines of at most 8, each line the prefix followed by
// the bytes as "%.2x" separated by one blank. Length 0 writes nothing.
void traceHexDump(const void* data, std::size_t length, const char* prefix);
// Up to 8 bytes as traceHexDump; a longer buffer as one line of its first 8 bytes
// followed directly by "...".
void traceShortDump(const void* data, std::size_t length, const char* prefix);

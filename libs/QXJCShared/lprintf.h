/*
 * Levelled logger of the portability layer.
 *
 * Every entry produces at most one line: a level digit, an optional time
 * stamp, a blank and the printf-formatted message (callers supply the "\n").
 * Nothing is written unless QXDEBUG raises the level above 0. The line goes
 * to "logfile.log" in QXDEBUGDIR, TEMP, TMP or the working directory, or to
 * the delegate library named by QXDEBUG_DELEGATE. All entries are safe to
 * call from any thread and never end the process.
 */
#ifndef QXJCSHARED_LPRINTF_H
#define QXJCSHARED_LPRINTF_H

#include <stdarg.h>

#if defined(__GNUC__)
#define QX_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QX_PRINTF_LIKE(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the per-call line buffer; longer lines are cut with a notice. */
#define LPRINTF_LINE_BUFFER_SIZE 16384

/* Line kinds handed to a delegate library. */
#define LPRINTF_KIND_LINE 1
#define LPRINTF_KIND_RAW 2

/*
 * Entries a delegate library (QXDEBUG_DELEGATE) may export under the names
 * "vLogPrintf" and "LogPrintf". When "vLogPrintf" exists it receives every
 * call unformatted and "LogPrintf" is not used; "LogPrintf" receives the
 * finished line with kind 2.
 */
typedef int (*LogDelegateVPrintf)(int level, int kind, const char* format, va_list args, int withTime);
typedef void (*LogDelegatePrintf)(int level, int kind, const char* line);

/* Fixed-level entries: time stamp, kind 1. */
void lprintf1(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintf2(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintf3(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintf4(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintf5(const char* format, ...) QX_PRINTF_LIKE(1, 2);

/* Fixed-level entries: no time stamp, kind 1. */
void lprintfNoTime1(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfNoTime2(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfNoTime3(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfNoTime4(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfNoTime5(const char* format, ...) QX_PRINTF_LIKE(1, 2);

/* Fixed-level entries: time stamp, kind 2. */
void lprintfRaw1(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRaw2(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRaw3(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRaw4(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRaw5(const char* format, ...) QX_PRINTF_LIKE(1, 2);

/* Fixed-level entries: no time stamp, kind 2. */
void lprintfRawNoTime1(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRawNoTime2(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRawNoTime3(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRawNoTime4(const char* format, ...) QX_PRINTF_LIKE(1, 2);
void lprintfRawNoTime5(const char* format, ...) QX_PRINTF_LIKE(1, 2);

/*
 * Entries with the level as argument: printed when the current level is at
 * least `level`, so always for level <= 0; the digit written is |level|
 * capped at 5.
 */
void lprintf(int level, const char* format, ...) QX_PRINTF_LIKE(2, 3);
void lprintfNoTime(int level, const char* format, ...) QX_PRINTF_LIKE(2, 3);
void lprintfRaw(int level, const char* format, ...) QX_PRINTF_LIKE(2, 3);
void lprintfRawNoTime(int level, const char* format, ...) QX_PRINTF_LIKE(2, 3);

/* Level operations; an explicit setting wins over QXDEBUG. */
int IsDebugLevel(int n);
int GetDebugLevel(void);
void SetDebugLevel(int n);

/*
 * Log directory (ends with "/") and log file path. With a null buffer the
 * logger's own text is returned (read only); else the text is copied into
 * the buffer, which must hold 4096 bytes, and the buffer is returned.
 */
char* GetDebugDir(char* buffer);
char* GetDebugFile(char* buffer);
/* As above, but null and nothing copied when the text does not fit `size`. */
char* GetDebugDirN(char* buffer, int size);
char* GetDebugFileN(char* buffer, int size);

/* Closes the log file; the next call reads the environment again. */
void CloseDebugFH(void);

#ifdef __cplusplus
}
#endif

#endif /* QXJCSHARED_LPRINTF_H */

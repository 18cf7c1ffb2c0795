/* A stand-in for the C library's system log, preloaded into programs under test: every
 * openlog and every message goes as one line to the file named by SYSLOG_CAPTURE_FILE:
 *   "openlog IDENT OPTION FACILITY"
 *   "PRIORITY TEXT"   (the text without its trailing line end)
 * One write per line on an O_APPEND descriptor, so that the lines of several processes
 * (a daemon and its parent) do not mix. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static void capture(const char* line, size_t length) {
    const char* path = getenv("SYSLOG_CAPTURE_FILE");
    if (path == NULL || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, length);
    (void)written;
    close(fd);
}

void openlog(const char* ident, int option, int facility) {
    char line[512];
    int n = snprintf(line, sizeof line, "openlog %s %d %d\n", ident ? ident : "(null)", option, facility);
    if (n > 0)
        capture(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

void closelog(void) {}

void vsyslog(int priority, const char* format, va_list args) {
    char text[4096];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    while (length > 0 && text[length - 1] == '\n')
        --length;
    char line[4200];
    int m = snprintf(line, sizeof line, "%d %.*s\n", priority, (int)length, text);
    if (m > 0)
        capture(line, (size_t)m < sizeof line ? (size_t)m : sizeof line - 1);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

/* The fortified entry points that _FORTIFY_SOURCE builds call instead. */
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
    (void)flag;
    vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

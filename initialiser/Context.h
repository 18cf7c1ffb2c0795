// The program-wide settings the options leave behind, and the one logging function the
// whole program uses.
#pragma once

#include "initialiser/Host.h"

namespace scribotinit {

// Priorities the program logs at (syslog's LOG_INFO and LOG_ERR).
constexpr int PriorityInfo = 6;
constexpr int PriorityError = 3;

struct Settings {
    bool useSyslog = false;     // -b, -s
    bool clearDisplay = false;  // -c
    int searchDelayMs = 0;      // -d: only the daemon's "add" waits this long
    int tries = 3;              // -t
    int groupId = -1;           // -g; negative: no device node changes group
};

class Context {
public:
    explicit Context(Host& host) : host_(host) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Host& host() { return host_; }
    Settings& settings() { return settings_; }
    const Settings& settings() const { return settings_; }

    // To the system log at `priority` with the use-syslog flag, else to standard error
    // (the priority is then ignored). The format carries its own line end.
    void logMessage(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Straight to the system log, whatever the flag says.
    void systemLog(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Standard output and standard error.
    void printOut(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void printErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // With the use-syslog flag through logMessage, else on standard output: the program's
    // way of reporting a few plain failures to someone at a terminal.
    void report(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    Host& host_;
    Settings settings_;
};

}  // namespace scribotinit

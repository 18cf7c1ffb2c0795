// Everything the initialiser does to the world outside its own logic: the system log,
// standard output and error, sleeping, and the device-node checks. The program uses
// SystemHost; tests pass their own to watch and steer these effects.
#pragma once

#include <cstdarg>

namespace scribotinit {

class Host {
public:
    virtual ~Host() = default;

    // openlog with the program's ident, no options, facility user.
    virtual void openSystemLog() = 0;
    virtual void vsystemLog(int priority, const char* format, va_list args) = 0;
    virtual void vprintOut(const char* format, va_list args) = 0;
    virtual void flushOut() = 0;
    virtual void vprintErr(const char* format, va_list args) = 0;
    virtual void sleepMs(unsigned ms) = 0;

    // access(path, F_OK) succeeds.
    virtual bool exists(const char* path) = 0;
    // chown(path, unchanged owner, group): 0, or the errno of the failure.
    virtual int changeGroup(const char* path, unsigned group) = 0;
};

// The real thing: syslog, stdout, stderr, nanosleep, access and chown.
class SystemHost : public Host {
public:
    void openSystemLog() override;
    void vsystemLog(int priority, const char* format, va_list args) override;
    void vprintOut(const char* format, va_list args) override;
    void flushOut() override;
    void vprintErr(const char* format, va_list args) override;
    void sleepMs(unsigned ms) override;
    bool exists(const char* path) override;
    int changeGroup(const char* path, unsigned group) override;
};

}  // namespace scribotinit

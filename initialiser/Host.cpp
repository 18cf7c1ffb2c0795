/*
 * Forwards each Host operation to the system: syslog under the ident ScribotInit with facility
 * user, standard output and error through vfprintf, sleeping through quorb::Thread, and node
 * checks through access and chown.
 */
#include "initialiser/Host.h"

#include "quorb/Thread.h"

#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace scribotinit {

void SystemHost::openSystemLog() { openlog("ScribotInit", 0, LOG_USER); }

void SystemHost::vsystemLog(int priority, const char* format, va_list args) { vsyslog(priority, format, args); }

void SystemHost::vprintOut(const char* format, va_list args) { std::vfprintf(stdout, format, args); }

void SystemHost::flushOut() { std::fflush(stdout); }

void SystemHost::vprintErr(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

void SystemHost::sleepMs(unsigned ms) { quorb::Thread::sleep(ms); }

bool SystemHost::exists(const char* path) { return access(path, F_OK) == 0; }

int SystemHost::changeGroup(const char* path, unsigned group) {
    // Owner -1 leaves the owner unchanged; errno is read straight after the failing chown, before
    // another call can overwrite it.
    return chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0 ? 0 : errno;
}

}  // namespace scribotinit

/*
 * Each output function collects its variadic arguments into a va_list and hands them to one Host
 * call. logMessage and report choose the system log when settings_.useSyslog is set; otherwise
 * logMessage writes to standard error and report to standard output.
 */
#include "initialiser/Context.h"

namespace scribotinit {

void Context::logMessage(int priority, const char* format, ...) {
    va_list args;
    // Each va_list is started and ended here and goes to exactly one host call, because a list
    // that one v-function has consumed cannot be handed to another.
    va_start(args, format);
    if (settings_.useSyslog)
        host_.vsystemLog(priority, format, args);
    else
        host_.vprintErr(format, args);
    va_end(args);
}

void Context::systemLog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    host_.vsystemLog(priority, format, args);
    va_end(args);
}

void Context::printOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    host_.vprintOut(format, args);
    va_end(args);
}

void Context::printErr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    host_.vprintErr(format, args);
    va_end(args);
}

void Context::report(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (settings_.useSyslog)
        host_.vsystemLog(priority, format, args);
    else
        host_.vprintOut(format, args);
    va_end(args);
}

}  // namespace scribotinit

/*
 * Parses the command line and runs one mode: a one-off pad search by default or at a USB place, or
 * the daemon, stop and send modes. runScribotInit builds a Context, a PadSearch and a Daemon whose
 * search calls back into that PadSearch, then dispatch reads every option into the settings before
 * it takes the mode word. A malformed command line throws quorb::CmdLineError, which
 * runScribotInit turns into the usage text, or into a system log line when syslog was chosen, and
 * StatusUsage; any other std::exception becomes StatusFailure.
 */
#include "initialiser/Program.h"

#include "initialiser/Context.h"
#include "initialiser/Daemon.h"

#include "quorb/CmdLine.h"
#include "quorb/Exception.h"

#include <grp.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace scribotinit {

const char* const UsageText =
    "Usage:\n"
    "  ScribotInit [OPTIONS] default\n"
    "  ScribotInit [OPTIONS] usb BUS DEVICE\n"
    "  ScribotInit [OPTIONS] usb usbdevBUS.DEVICE\n"
    "  ScribotInit [OPTIONS] daemon SOCKET_PATH [PID_PATH]\n"
    "  ScribotInit [OPTIONS] stop SOCKET_PATH [PID_PATH]\n"
    "  ScribotInit [OPTIONS] send SOCKET_PATH COMMAND...\n"
    "Options:\n"
    "  -g GROUP Set group\n"
    "  -t N     Set number of tries (default: 3)\n"
    "  -b       Run in background, use syslog\n"
    "  -c       Clear display\n"
    "  -d       Delay in ms (default: 0)\n"
    "  -s       Use syslog\n";

bool resolveGroup(const char* text, int& groupId) {
    // A text of digits only is taken as the group id itself, without a lookup in the group
    // database.
    if (std::strspn(text, "0123456789") == std::strlen(text)) {
        // A number beyond the range would otherwise wrap round to some other group.
        std::int64_t value = 0;
        for (const char* p = text; *p; ++p) {
            value = value * 10 + (*p - '0');
            // Checked after each digit, so the 64-bit sum cannot overflow: "2147483648" is refused
            // at its last digit.
            if (value > INT32_MAX)
                return false;
        }
        groupId = static_cast<int>(value);
        return true;
    }
    bool found = false;
    setgrent();
    // Otherwise the group database is scanned by name; a matching entry whose gid does not fit in
    // an int is passed over.
    while (const group* entry = getgrent()) {
        if (std::strcmp(entry->gr_name, text) == 0 && entry->gr_gid <= static_cast<gid_t>(INT32_MAX)) {
            groupId = static_cast<int>(entry->gr_gid);
            found = true;
            break;
        }
    }
    endgrent();
    return found;
}

// `rest` is the text behind "usbdev": "3.17" gives bus 3 and device 17; each number is decimal
// from 1 to 255, joined by a dot, with nothing behind the second.
void parseUsbDevWord(const char* rest, int& bus, int& device) {
    char* end = nullptr;
    errno = 0;
    const long first = std::strtol(rest, &end, 10);
    if (end == rest || errno != 0 || first < 1 || first > 255 || *end != '.')
        throw quorb::CmdLineError();
    const char* second = end + 1;
    errno = 0;
    const long last = std::strtol(second, &end, 10);
    if (end == second || errno != 0 || last < 1 || last > 255 || *end != '\0')
        throw quorb::CmdLineError();
    bus = static_cast<int>(first);
    device = static_cast<int>(last);
}

namespace {

bool is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

// A path word of the daemon, stop and send modes. An empty socket path would silently
// become an abstract address the kernel picks, so it is refused like any bad word.
const char* requirePath(const char* word) {
    // A null word, an absent optional PID path, passes through as null.
    if (word != nullptr && *word == '\0')
        throw quorb::CmdLineError();
    return word;
}

std::string joinedCommandLine(int argc, char** argv) {
    // argv[0] may be null, and std::string cannot be built from a null pointer.
    std::string line = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    return line;
}

int searchStatus(bool found) { return found ? StatusSuccess : StatusFailure; }

int dispatch(quorb::CmdLine& args, Context& context, PadSearch& search, Daemon& daemon) {
    Settings& settings = context.settings();
    bool background = false;
    const char* groupText = nullptr;
    // Each option assigns its setting, so a later -t, -d or -g replaces an earlier one; -b and -s
    // open the system log at once.
    while (const char* option = args.nextOption()) {
        if (is(option, "-b")) {
            background = true;
            settings.useSyslog = true;
            context.host().openSystemLog();
        } else if (is(option, "-c")) {
            settings.clearDisplay = true;
        } else if (is(option, "-s")) {
            settings.useSyslog = true;
            context.host().openSystemLog();
        } else if (is(option, "-g")) {
            groupText = args.nextRequired();
        } else if (is(option, "-t")) {
            settings.tries = static_cast<int>(args.nextInt(1, 1000));
        } else if (is(option, "-d")) {
            settings.searchDelayMs = static_cast<int>(args.nextInt(0, 99000));
        } else {
            throw quorb::CmdLineError();
        }
    }

    // The group is resolved only once all options are read, and an unknown one gets its own
    // message instead of the usage text.
    if (groupText != nullptr && !resolveGroup(groupText, settings.groupId)) {
        context.report(PriorityError, "group \"%s\" does not exist\n", groupText);
        return StatusUsage;
    }

    const char* mode = args.nextRequired();
    if (is(mode, "default")) {
        args.expectEnd();
        // With -b the parent process ends inside daemonize; a non-zero status here means the fork
        // failed.
        if (const int status = daemonize(context, background))
            return status;
        return searchStatus(search.findPad("", -1));
    }
    if (is(mode, "usb")) {
        const char* first = args.nextRequired();
        int bus = 0;
        int device = 0;
        // One word "usbdev3.17" or two words "3 17" name the same place.
        if (std::strncmp(first, "usbdev", 6) == 0) {
            parseUsbDevWord(first + 6, bus, device);
        } else {
            bus = static_cast<int>(quorb::CmdLine::parseInt(first, 1, 255));
            device = static_cast<int>(args.nextInt(1, 255));
        }
        args.expectEnd();
        // The place becomes a dev_bus_ device path searched with port 0, where "default" searches
        // path "" with port -1.
        const std::string path = usbDevicePath(bus, device);
        if (const int status = daemonize(context, background))
            return status;
        return searchStatus(search.findPad(path.c_str(), 0));
    }
    if (is(mode, "daemon") || is(mode, "stop")) {
        const bool stop = is(mode, "stop");
        // stop and send always run in the foreground, so -b with them is a usage error.
        if (stop && background)
            throw quorb::CmdLineError();
        const char* socketPath = requirePath(args.nextRequired());
        const char* pidPath = requirePath(args.next());
        args.expectEnd();
        if (stop)
            return stopDaemon(context, socketPath, pidPath);
        return daemon.runDaemon(background, socketPath, pidPath);
    }
    if (is(mode, "send")) {
        if (background)
            throw quorb::CmdLineError();
        const char* socketPath = requirePath(args.nextRequired());
        std::string text;
        bool first = true;
        // The words behind the socket path, joined by single spaces, form the datagram: "send S
        // add usb 1 10" sends "add usb 1 10".
        for (const char* word = args.next(); word != nullptr; word = args.next()) {
            if (!first)
                text += ' ';
            text += word;
            first = false;
        }
        return sendCommand(context, socketPath, text.c_str()) ? StatusSuccess : StatusFailure;
    }
    throw quorb::CmdLineError();
}

}  // namespace

int runScribotInit(int argc, char** argv, Host& host, const PadOpener& opener) {
    Context context(host);
    PadSearch search(context, opener);
    Daemon daemon(context, [&search](const char* path, int port) { return search.findPad(path, port); });

    // An empty argument vector (argc 0) has no program name to skip.
    char* noArguments[] = {nullptr};
    // CmdLine gets the arguments behind the program name, or an empty list when there is none.
    quorb::CmdLine args(argc > 0 && argv != nullptr ? argv + 1 : noArguments);
    try {
        return dispatch(args, context, search, daemon);
    } catch (const quorb::CmdLineError&) {
        // With syslog chosen, standard output may be detached, so the command line is logged
        // instead of the usage text.
        if (context.settings().useSyslog)
            context.systemLog(PriorityError, "Invalid command line: %s\n", joinedCommandLine(argc, argv).c_str());
        else
            context.printOut("%s", UsageText);
        return StatusUsage;
    } catch (const std::exception& e) {
        context.logMessage(PriorityError, "Exception: %s\n", e.what());
        return StatusFailure;
    }
}

}  // namespace scribotinit

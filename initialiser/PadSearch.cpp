/*
 * Looks for a pad by calling the opener up to settings.tries times, then reports the model of the
 * pad that answered, clears its display on request and hands its USB node to a group. findPad
 * wraps search and flushes what it printed. search drives announce before each attempt,
 * afterFailedAttempt after each failure, and reportFound once a pad is valid; reportFound calls
 * changeNodeGroup. Messages go to the system log or to standard output, chosen by useSyslog in the
 * shared settings.
 */
#include "initialiser/PadSearch.h"

#include "quorb/FormatToMemory.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace scribotinit {

std::string usbDevicePath(int bus, int device) {
    // Three hex digits each: bus 1, device 10 gives dev_bus_001_00a.
    return quorb::formatString("dev_bus_%03x_%03x", static_cast<unsigned>(bus), static_cast<unsigned>(device));
}

bool usbNodeCandidates(const std::string& deviceName, std::string& padded, std::string& plain) {
    unsigned bus = 0;
    unsigned device = 0;
    if (std::sscanf(deviceName.c_str(), "dev_bus_%x_%x", &bus, &device) != 2)
        return false;
    // The numbers come back from hex, and the nodes name them in decimal padded or in hex bare:
    // dev_bus_001_00a gives /dev/bus/usb/001/010 and /dev/bus/usb/1/a.
    padded = quorb::formatString("/dev/bus/usb/%03u/%03u", bus, device);
    plain = quorb::formatString("/dev/bus/usb/%x/%x", bus, device);
    return true;
}

void PadSearch::announce(const char* path, int attempt, int tries) {
    if (context_.settings().useSyslog) {
        if (*path)
            context_.systemLog(PriorityInfo, "Trying to find Scribot at %s (%d/%d)\n", path, attempt, tries);
        else
            context_.systemLog(PriorityInfo, "Trying to find Scribot (%d/%d)\n", attempt, tries);
    } else {
        // The line is left open so that "not found." follows on it; flushing shows it before the
        // attempt blocks.
        context_.printOut("Trying to find Scribot (%d/%d)...", attempt, tries);
        context_.host().flushOut();
    }
}

void PadSearch::afterFailedAttempt() {
    if (!context_.settings().useSyslog)
        context_.host().flushOut();
    // Runs after the last failed attempt too, so giving up comes one second after it.
    context_.host().sleepMs(1000);
}

bool PadSearch::findPad(const char* path, int port) {
    if (path == nullptr)
        path = "";
    const bool found = search(path, port);
    // A daemon may sit in its receive loop for days, or end by a signal: what the search
    // printed must not wait in a buffer for either.
    if (!context_.settings().useSyslog)
        context_.host().flushOut();
    return found;
}

bool PadSearch::search(const char* path, int port) {
    const Settings& settings = context_.settings();
    std::unique_ptr<Pad> pad;
    for (int attempt = 1; attempt <= settings.tries; ++attempt) {
        announce(path, attempt, settings.tries);
        try {
            pad = opener_(path, port);
            // A valid pad leaves the loop still held and skips the pause.
            if (pad && pad->isValid())
                break;
            if (!settings.useSyslog)
                context_.printOut("not found.\n");
            // A pad that did not answer is released before the next try.
            pad.reset();
        } catch (const std::runtime_error& e) {
            pad.reset();
            context_.logMessage(PriorityError, "Exception: %s\n", e.what());
        }
        afterFailedAttempt();
    }

    // Whatever goes wrong once the pad has answered is reported; the device is released
    // and the pad still counts as found.
    try {
        // After the loop the pad is null unless some attempt ended in a valid pad.
        if (!pad || !pad->isValid()) {
            pad.reset();
            if (!settings.useSyslog)
                context_.printOut("Giving up.\n");
            else if (*path)
                context_.systemLog(PriorityError, "Scribot not found at %s\n", path);
            else
                context_.systemLog(PriorityError, "Scribot not found\n");
            return false;
        }
        reportFound(*pad);
    } catch (const std::exception& e) {
        context_.logMessage(PriorityError, "Exception: %s\n", e.what());
    }
    pad.reset();
    return true;
}

void PadSearch::reportFound(Pad& pad) {
    pad.queryPadState();
    std::string model;
    pad.getModelName(model);
    context_.logMessage(PriorityInfo, "Scribot (model %s) found\n", model.c_str());
    if (context_.settings().clearDisplay)
        pad.clearLcd();
    if (context_.settings().groupId >= 0)
        changeNodeGroup(pad);
}

void PadSearch::changeNodeGroup(Pad& pad) {
    std::string name;
    std::string padded;
    std::string plain;
    if (pad.getDevicePath(name) != 0 || !usbNodeCandidates(name, padded, plain)) {
        context_.report(PriorityError, "cannot get device path\n");
        return;
    }
    Host& host = context_.host();
    // The padded node is chosen unless it is missing and the plain one exists; when both are
    // missing the padded one is tried and its chown error reported.
    const std::string& node = !host.exists(padded.c_str()) && host.exists(plain.c_str()) ? plain : padded;
    const int error = host.changeGroup(node.c_str(), static_cast<unsigned>(context_.settings().groupId));
    if (error != 0)
        context_.report(PriorityError, "%s: cannot chown, %s\n", node.c_str(), std::strerror(error));
}

}  // namespace scribotinit

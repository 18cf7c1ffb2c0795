// The program's entry: options, group resolution and the five modes.
#pragma once

#include "initialiser/Host.h"
#include "initialiser/PadSearch.h"

namespace scribotinit {

// Exit statuses.
constexpr int StatusSuccess = 0;
constexpr int StatusUsage = 1;    // usage error, unknown group
constexpr int StatusFailure = 2;  // no pad, send failed, fatal system error

// The 14 lines printed for a usage error.
extern const char* const UsageText;

// The -g text as a group id: decimal digits only (the empty text gives 0) are taken as the
// id itself, anything else is looked up by name in the group database. False when no
// group has that name or the number is beyond the range of a group id.
bool resolveGroup(const char* text, int& groupId);

// The word "usbdevBUS.DEVICE" of the mode usb, without its "usbdev" prefix: two decimal
// numbers from 1 to 255. Throws quorb::CmdLineError for anything else.
void parseUsbDevWord(const char* rest, int& bus, int& device);

// Everything main does: returns the exit status. With "-b" the calling process ends
// inside (its child returns).
int runScribotInit(int argc, char** argv, Host& host, const PadOpener& opener);

}  // namespace scribotinit

// Where the plug-in under test finds "/usr/lib/qxvchelper". main() puts the whole
// test program into a private mount namespace (as root): /tmp becomes a tmpfs of its
// own and /usr/lib an overlay whose writable layer lives there, so a test program
// can be bind-mounted at /usr/lib/qxvchelper without touching the host's files.
#pragma once

#include <string>

namespace harness {

// The namespace and the overlay are in place.
bool helperMountReady();
// Why not, for the skip message.
const std::string& helperMountProblem();
// Binds the program at /usr/lib/qxvchelper in place of the one bound before.
bool useHelper(const std::string& program);
// Leaves nothing at /usr/lib/qxvchelper.
bool removeHelper();
// The file the fake helper logs to (empty before each test).
std::string fakeHelperLog();

}  // namespace harness

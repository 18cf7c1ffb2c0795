// The PID file's text as the stop client reads it: its first line (at most what fgets takes
// into the client's buffer) must give a PID in range or be refused.
#include "initialiser/Daemon.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::FILE* file = ::fmemopen(text.data(), text.size(), "r");
    require(file != nullptr);
    char line[128];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read)
        return 0;

    long pid = -7;
    if (!scribotinit::parsePidLine(line, pid)) {
        require(pid == -7);
        return 0;
    }
    require(pid >= 0 && pid <= INT32_MAX);
    // What the daemon writes reads back the same.
    const std::string written = std::to_string(pid) + "\n";
    long again = -1;
    require(scribotinit::parsePidLine(written.c_str(), again) && again == pid);
    return 0;
}

// The command lines of both programs. The input is the argument words, NUL-separated;
// its first byte picks the program.
//   ScribotInit: every mode runs to its end against a machine without pads, except the two
//     that fork or serve until stopped ("-b", "daemon"): inputs with those words are skipped.
//     From the first "stop" or "send" on, every word is moved into an empty private folder
//     that no longer exists, so no socket is reached and no PID file is found (nothing is
//     signalled).
//   qxvchelper: each of the three number words as parseNumberArg takes it.
#include "channelaccess/HelperMain.h"
#include "initialiser/Program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "InitialiserHost.h"

using fuzzsupport::require;

namespace {

std::vector<std::string> words(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            out.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    out.push_back(word);
    return out;
}

// An empty folder of this run that is already gone: nothing can be found or made in it, and
// nothing is left behind, however the run ends. Its path is that of a descriptor held open.
const std::string& privateFolder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_cmdline-XXXXXX";
        require(::mkdtemp(name.data()) != nullptr);
        const int fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        require(fd >= 0 && ::rmdir(name.c_str()) == 0);
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return folder;
}

void scribotInit(std::vector<std::string> args) {
    std::size_t firstReaching = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-b" || args[i] == "daemon")
            return;
        if ((args[i] == "stop" || args[i] == "send") && firstReaching == args.size())
            firstReaching = i;
    }
    // Paths and command words come after the mode word, options before it.
    for (std::size_t i = firstReaching + 1; i < args.size(); ++i) {
        std::string& w = args[i];
        for (char& c : w) {
            if (c == '/')
                c = '_';
        }
        w = privateFolder() + "/" + w;
    }
    args.insert(args.begin(), "ScribotInit");
    std::vector<char*> argv;
    for (std::string& w : args)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    fuzzsupport::QuietHost host;
    int opened = 0;
    const int status = scribotinit::runScribotInit(static_cast<int>(args.size()), argv.data(), host,
                                                   [&](const char*, int) {
                                                       ++opened;
                                                       return nullptr;
                                                   });
    require(status == scribotinit::StatusSuccess || status == scribotinit::StatusUsage ||
            status == scribotinit::StatusFailure);
    require(opened <= 1000 * 2);
}

void qxvchelper(const std::vector<std::string>& args) {
    for (const std::string& w : args) {
        int value = -1;
        if (parseNumberArg(w.c_str(), value))
            require(value >= 0 && value <= INT_MAX);
        else
            require(value == -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1024)
        return 0;
    const std::vector<std::string> args = words(data + 1, size - 1);
    if (data[0] & 1)
        qxvchelper(args);
    else
        scribotInit(args);
    return 0;
}

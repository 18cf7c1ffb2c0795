// The command lines of both programs. The input is the argument words, NUL-separated;
// its first byte picks the program.
//   ScribotInit: options, group, tries, delay and the default and usb modes run to their end
//     against a machine without pads. Inputs naming a mode that forks, serves or talks to
//     sockets and processes ("-b", "daemon", "stop", "send") are skipped: their words are
//     the same scanner's.
//   qxvchelper: each of the three number words as parseNumberArg takes it.
#include "channelaccess/HelperMain.h"
#include "initialiser/Program.h"

#include <climits>
#include <cstdint>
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

void scribotInit(std::vector<std::string> args) {
    for (const std::string& w : args) {
        if (w == "-b" || w == "daemon" || w == "stop" || w == "send")
            return;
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
    require(status == scribotinit::StatusUsage || status == scribotinit::StatusFailure);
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

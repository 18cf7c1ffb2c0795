// qxvchelper's command line as a whole, READ_FD WRITE_FD TRACE_LEVEL [TRACE_FILE], through
// the parse and trace set-up that its main runs before it serves (the serving itself is
// left out: it would take the fds). The input is the words behind the program name,
// NUL-separated. A trace-file word is put into a private folder of the input (slashes in it
// become "_"), so the strftime pattern can only name files there.
//
// Checked against a reading of the words of our own: which command lines are taken and
// their numbers; then the level that tracing ends up with, and, for a pattern that names a
// file, that exactly the lines of that level reach a file the pattern names for a second of
// the run, each stamped with that second.
#include "channelaccess/HelperMain.h"
#include "channelaccess/Trace.h"

#include <sys/time.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "FuzzSupport.h"

using fuzzsupport::expect;

namespace {

std::vector<std::string> words(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

// A number word as strtol reads it in base 10, taken when it is 0 to INT_MAX.
bool referenceNumber(const std::string& w, int& value) {
    std::size_t i = 0;
    while (i < w.size() && std::strchr(" \t\n\v\f\r", w[i]) != nullptr)
        ++i;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-'))
        negative = w[i++] == '-';
    unsigned long long magnitude = 0;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i)
        magnitude = std::min<unsigned long long>(magnitude * 10 + static_cast<unsigned>(w[i] - '0'), 1ull << 40);
    if ((negative && magnitude != 0) || magnitude > INT_MAX)
        return false;
    value = static_cast<int>(magnitude);
    return true;
}

std::string expand(const std::string& pattern, time_t second) {
    tm local{};
    localtime_r(&second, &local);
    char name[257];
    const std::size_t n = std::strftime(name, sizeof name, pattern.c_str(), &local);
    return std::string(name, n);
}

std::string stamp(time_t second) {
    tm local{};
    localtime_r(&second, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// A pattern whose file the trace facility can open: a name of at most 256 characters,
// straight in the folder.
bool namesFileInFolder(const std::string& name, const std::string& folder) {
    if (name.size() <= folder.size() + 1 || name.size() > 256 || name.compare(0, folder.size() + 1, folder + "/") != 0)
        return false;
    const std::string leaf = name.substr(folder.size() + 1);
    return leaf.find('/') == std::string::npos && leaf != "." && leaf != "..";
}

// Every line: the stamp of a second of the run, a point, six digits, a blank, the message.
void checkTraceFiles(const fuzzsupport::ScratchFolder& folder, const std::string& pattern, time_t first,
                     time_t last, const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    std::vector<std::string> stamps;
    for (time_t s = first; s <= last; ++s) {
        names.push_back(expand(pattern, s));
        stamps.push_back(stamp(s));
    }
    std::vector<std::string> got;
    for (const std::string& leaf : folder.names()) {
        const std::string path = folder.path() + "/" + leaf;
        expect(std::find(names.begin(), names.end(), path) != names.end());
        std::string text;
        expect(fuzzsupport::readWholeFile(path, text));
        expect(!text.empty() && text.back() == '\n');
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            expect(line.size() >= 27 && line[19] == '.' && line[26] == ' ');
            expect(std::find(stamps.begin(), stamps.end(), line.substr(0, 19)) != stamps.end());
            for (std::size_t i = 20; i < 26; ++i)
                expect(std::isdigit(static_cast<unsigned char>(line[i])));
            got.push_back(line.substr(27));
        }
    }
    expect(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512)
        return 0;
    fuzzsupport::ScratchFolder folder("fuzz_helperargs");
    std::vector<std::string> args = words(data, size);
    if (args.size() >= 4 && !args[3].empty()) {
        for (char& c : args[3]) {
            if (c == '/')
                c = '_';
        }
        args[3] = folder.path() + "/" + args[3];
    }
    args.insert(args.begin(), "qxvchelper");
    std::vector<char*> argv;
    for (std::string& w : args)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int expectedNumbers[3] = {0, 0, 0};
    bool expectedTaken = args.size() >= 4 && args.size() <= 5;
    for (int i = 0; i < 3 && expectedTaken; ++i)
        expectedTaken = referenceNumber(args[static_cast<std::size_t>(i) + 1], expectedNumbers[i]);

    HelperCommandLine commandLine;
    const bool taken = parseHelperCommandLine(static_cast<int>(args.size()), argv.data(), commandLine);
    expect(taken == expectedTaken);
    if (!taken)
        return 0;
    expect(commandLine.readFd == expectedNumbers[0] && commandLine.writeFd == expectedNumbers[1] &&
            commandLine.traceLevel == expectedNumbers[2]);
    const std::string pattern = args.size() == 5 ? args[4] : std::string();
    expect(commandLine.tracePattern == pattern);

    timeval before{};
    gettimeofday(&before, nullptr);
    applyTraceSettings(commandLine);
    const int level = expectedNumbers[2];
    expect(traceEnabled(level) && (level == INT_MAX || !traceEnabled(level + 1)));
    expect(traceEnabled(0) && (level >= 1) == traceEnabled(1));

    // Lines go to a file only; a pattern that names none would send them to the system log.
    if (level >= 1 && namesFileInFolder(expand(pattern, before.tv_sec), folder.path()) &&
        namesFileInFolder(expand(pattern, before.tv_sec + 1), folder.path())) {
        const std::uint8_t bytes[3] = {0x09, 0x00, 0x1f};
        traceError("error %d", level);
        traceEvent("event");
        traceDetail("detail %s", "x");
        traceHexDump(bytes, sizeof bytes, "dump: ");
        timeval after{};
        gettimeofday(&after, nullptr);
        std::vector<std::string> expected{"error " + std::to_string(level)};
        if (level >= 3)
            expected.push_back("event");
        if (level >= 5) {
            expected.push_back("detail x");
            expected.push_back("dump: 09 00 1f");
        }
        checkTraceFiles(folder, pattern, before.tv_sec, after.tv_sec, expected);
    } else {
        expect(folder.names().empty());
    }
    // Nothing armed for the next input: its folder is another one.
    setTraceFile(nullptr, 0);
    return 0;
}

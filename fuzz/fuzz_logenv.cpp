// The logger's environment through its real first-use set-up: QXDEBUG, QXDEBUGDIR, TEMP,
// TMP and QXDEBUG_DELEGATE. Input: a flag byte (bit 0 QXDEBUG set, bit 1 QXDEBUGDIR set,
// bit 2 TEMP set, bit 3 TMP set, bit 4 a delegate named, bit 5 the message four times
// over), then QXDEBUG, QXDEBUGDIR, TEMP, TMP and a message, NUL-separated.
//
// The three paths are put into a private folder of the input (which holds one directory,
// "d"); values with ".." are skipped, so no path leaves it. The delegate is always a library
// that does not exist in that folder: naming a real one would load whatever file the input
// names. When no path is set the working directory is chosen; nothing is written then.
//
// Checked against the rules read here on their own: the level and the file and directory
// the set-up chooses, and, when that file can be made, exactly the lines of that level in it,
// a line too long for the logger's buffer cut with its notice.
#include "QXJCShared/lprintf.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "FuzzSupport.h"

using fuzzsupport::expect;

namespace {

constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kLineSize = LPRINTF_LINE_BUFFER_SIZE;
const char* const kVariables[] = {"QXDEBUG", "QXDEBUGDIR", "TEMP", "TMP", "QXDEBUG_DELEGATE"};
using Slot = fuzzsupport::EnvironmentSlot<10000>;
Slot g_slots[] = {Slot(kVariables[0]), Slot(kVariables[1]), Slot(kVariables[2]), Slot(kVariables[3]),
                  Slot(kVariables[4])};

struct Level {
    int value = 0;
    bool ids = false;
};

// QXDEBUG: signs, digits (the magnitude stops at INT_MAX), blanks, then "T" or "t" for ids.
Level referenceLevel(const std::string& text) {
    Level l;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min<long long>(magnitude * 10 + (text[i] - '0'), INT_MAX);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    l.ids = i < text.size() && (text[i] == 'T' || text[i] == 't');
    l.value = static_cast<int>(magnitude);
    return l;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

std::string fileIn(const std::string& dir) {
    return dir + (dir.empty() || endsWithSlash(dir) ? "" : "/") + "logfile.log";
}

bool fileFits(const std::string& dir) { return fileIn(dir).size() < kPathSize; }

std::string workingDirectory() {
    char buffer[kPathSize];
    return ::getcwd(buffer, sizeof buffer) != nullptr && fileFits(buffer) ? buffer : "";
}

// TEMP, TMP only when TEMP is unset, else the working directory.
std::string defaultDirectory(const char* temp, const char* tmp) {
    const char* value = temp != nullptr ? temp : tmp;
    if (value != nullptr && std::strlen(value) < kPathSize && fileFits(value) && value[0] != '\0')
        return value;
    return workingDirectory();
}

struct Paths {
    std::string file;
    std::string dir;
};

Paths referencePaths(const char* named, const char* temp, const char* tmp) {
    Paths p;
    if (named != nullptr && (named[0] == '\0' || std::strlen(named) >= kPathSize))
        named = nullptr;
    if (named != nullptr && isDirectory(named)) {
        if (fileFits(named)) {
            p.dir = named;
            p.file = fileIn(p.dir);
        } else {
            named = nullptr;
        }
    } else if (named != nullptr) {
        p.file = named;
    }
    if (named == nullptr) {
        p.dir = defaultDirectory(temp, tmp);
        p.file = fileIn(p.dir);
    } else if (p.dir.empty()) {
        const std::size_t slash = p.file.rfind('/');
        p.dir = slash != std::string::npos && slash != 0 ? p.file.substr(0, slash) : defaultDirectory(temp, tmp);
    }
    if (!p.dir.empty() && !endsWithSlash(p.dir) && p.dir.size() + 1 < kPathSize)
        p.dir += '/';
    return p;
}

// The logger can make the file: its folder exists, it is no directory, no part is too long.
bool canCreate(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || !isDirectory(path.substr(0, slash + 1)) || isDirectory(path))
        return false;
    std::size_t start = 0;
    for (std::size_t end; (end = path.find('/', start)) != std::string::npos; start = end + 1) {
        if (end - start > 255)
            return false;
    }
    return path.size() - start <= 255;
}

// One line as the logger writes it: cut to the buffer, then its notice.
std::string expectedLine(const std::string& line) {
    if (line.size() <= kLineSize - 2)
        return line;
    return line.substr(0, kLineSize - 2) + "lprintf.printLine(): Wrote beyond buffsize, buffer " +
           std::to_string(kLineSize) + " byte, wrote " + std::to_string(line.size()) + " bytes\n";
}

// "0 DD.MM.YYYY HH:MM:SS.mmm" (with ids " pppppppp-tttttttt"), a blank, then the message.
bool isStampedLine(const std::string& text, std::size_t at, bool ids, const std::string& message) {
    const std::string shape = ids ? "0 99.99.9999 99:99:99.999 xxxxxxxx-xxxxxxxx " : "0 99.99.9999 99:99:99.999 ";
    if (text.size() - at != shape.size() + message.size() || text.compare(at + shape.size(), message.size(), message) != 0)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[at + i];
        const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                        : shape[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(c)) != 0 && !std::isupper(c)
                                          : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string> fields(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < 5)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    out.resize(5);
    return out;
}

void clearEnvironment() {
    for (Slot& slot : g_slots)
        slot.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 9000)
        return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::string> f = fields(data + 1, size - 1);
    for (int i = 1; i <= 3; ++i) {
        if (f[static_cast<std::size_t>(i)].find("..") != std::string::npos)
            return 0;
    }
    // Whatever earlier inputs set, the set-up starts from level 0 and no log file.
    static bool idsSeen = false;
    clearEnvironment();
    CloseDebugFH();
    SetDebugLevel(0);
    CloseDebugFH();

    fuzzsupport::ScratchFolder folder("fuzz_logenv");
    expect(::mkdir((folder.path() + "/d").c_str(), 0700) == 0);
    const std::string values[] = {f[0], folder.path() + "/" + f[1], folder.path() + "/" + f[2],
                                  folder.path() + "/" + f[3], folder.path() + "/nodir/none.so"};
    for (int i = 0; i < 5; ++i) {
        if (flags & (1u << i))
            g_slots[i].set(values[i]);
    }
    auto given = [&](int i) { return (flags & (1u << i)) ? values[i].c_str() : nullptr; };

    Level level;
    if ((flags & 1) && !f[0].empty())
        level = referenceLevel(f[0]);
    idsSeen = idsSeen || level.ids;
    expect(GetDebugLevel() == level.value);
    expect(IsDebugLevel(level.value) == 1 && (level.value == INT_MAX || IsDebugLevel(level.value + 1) == 0));

    const Paths paths = referencePaths(given(1), given(2), given(3));
    expect(paths.file == GetDebugFile(nullptr));
    expect(paths.dir == GetDebugDir(nullptr));
    char small[8];
    expect(GetDebugFileN(small, sizeof small) == nullptr || paths.file.size() < sizeof small);

    const bool inFolder = paths.file.compare(0, folder.path().size() + 1, folder.path() + "/") == 0;
    if (inFolder && canCreate(paths.file)) {
        // "%s" ends the message at its first NUL.
        std::string message = f[4].substr(0, f[4].find('\0'));
        if (flags & 0x20)
            message = message + message + message + message;
        lprintfNoTime1("%s\n", message.c_str());
        lprintfNoTime3("three\n");
        lprintfRawNoTime5("five %d\n", 5);
        lprintfNoTime(-2, "minus two\n");
        lprintf(0, "always\n");
        CloseDebugFH();

        std::string expected;
        if (level.value >= 1)
            expected += expectedLine("1 " + message + "\n");
        if (level.value >= 3)
            expected += "3 three\n";
        if (level.value >= 5)
            expected += "5 five 5\n";
        expected += "2 minus two\n";
        std::string text;
        expect(fuzzsupport::readWholeFile(paths.file, text));
        expect(text.compare(0, expected.size(), expected) == 0);
        expect(isStampedLine(text, expected.size(), idsSeen, "always\n"));
    }
    CloseDebugFH();
    clearEnvironment();
    return 0;
}

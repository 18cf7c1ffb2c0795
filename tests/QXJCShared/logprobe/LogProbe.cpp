// Drives the logger in a fresh process so tests control the environment it
// reads at set-up. Each argument is one command; query results go to stdout.
#include "QXJCShared/lprintf.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Entry = void (*)(const char*, ...);
using LevelEntry = void (*)(int, const char*, ...);

struct NamedEntry {
    const char* name;
    Entry fn;
};

// Entries whose level is fixed by their name; runLog matches these before the ones that take a
// level.
const NamedEntry kFixedEntries[] = {
    {"lprintf1", lprintf1},           {"lprintf2", lprintf2},
    {"lprintf3", lprintf3},           {"lprintf4", lprintf4},
    {"lprintf5", lprintf5},           {"lprintfNoTime1", lprintfNoTime1},
    {"lprintfNoTime2", lprintfNoTime2}, {"lprintfNoTime3", lprintfNoTime3},
    {"lprintfNoTime4", lprintfNoTime4}, {"lprintfNoTime5", lprintfNoTime5},
    {"lprintfRaw1", lprintfRaw1},     {"lprintfRaw2", lprintfRaw2},
    {"lprintfRaw3", lprintfRaw3},     {"lprintfRaw4", lprintfRaw4},
    {"lprintfRaw5", lprintfRaw5},     {"lprintfRawNoTime1", lprintfRawNoTime1},
    {"lprintfRawNoTime2", lprintfRawNoTime2}, {"lprintfRawNoTime3", lprintfRawNoTime3},
    {"lprintfRawNoTime4", lprintfRawNoTime4}, {"lprintfRawNoTime5", lprintfRawNoTime5},
};

struct NamedLevelEntry {
    const char* name;
    LevelEntry fn;
};

// Entries that take the level as their first argument.
const NamedLevelEntry kLevelEntries[] = {
    {"lprintf", lprintf},
    {"lprintfNoTime", lprintfNoTime},
    {"lprintfRaw", lprintfRaw},
    {"lprintfRawNoTime", lprintfRawNoTime},
};

// Splits on ':' into at most maxParts parts, and the last part keeps any further colons:
// "log:lprintf:3:a:b" with 4 gives log, lprintf, 3, "a:b". An empty text gives one empty part, so
// parts[0] always exists.
std::vector<std::string> split(const std::string& text, size_t maxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        size_t colon = text.find(':', start);
        if (colon == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

void printPath(const char* label, const char* path) {
    printf("%s=%s\n", label, path != nullptr ? path : "(null)");
}

// log:NAME:TEXT or log:NAME:LEVEL:TEXT; the text gets a newline appended.
bool runLog(const std::string& command) {
    // The first split into 3 parts keeps colons inside the text for fixed-level entries. Only when
    // the name is not one of those is the command split into 4 parts for a level. atoi turns a
    // non-numeric level into 0.
    std::vector<std::string> parts = split(command, 3);
    if (parts.size() < 3) {
        return false;
    }
    for (const NamedEntry& e : kFixedEntries) {
        if (parts[1] == e.name) {
            // The text goes in as a %s argument, so a '%' in it is printed as it is and not read
            // as a format.
            e.fn("%s\n", parts[2].c_str());
            return true;
        }
    }
    std::vector<std::string> withLevel = split(command, 4);
    if (withLevel.size() < 4) {
        return false;
    }
    for (const NamedLevelEntry& e : kLevelEntries) {
        if (withLevel[1] == e.name) {
            e.fn(atoi(withLevel[2].c_str()), "%s\n", withLevel[3].c_str());
            return true;
        }
    }
    return false;
}

bool run(const std::string& command) {
    std::vector<std::string> parts = split(command, 3);
    // With at most 3 parts, a size of 2 means exactly one colon, which long, is and set require.
    // setenv needs 3, and its value may hold more colons.
    const std::string& op = parts[0];
    if (op == "log") {
        return runLog(command);
    }
    if (op == "long" && parts.size() == 2) {
        // A level-0 line without time stamp whose message is N characters and "\n".
        std::string text(static_cast<size_t>(atol(parts[1].c_str())), 'a');
        lprintfNoTime(0, "%s\n", text.c_str());
    } else if (op == "nul") {
        // Passing 0 through %c puts a NUL byte in the middle of the message.
        lprintfNoTime(0, "a%cb\n", 0);
    } else if (op == "level") {
        printf("level=%d\n", GetDebugLevel());
    } else if (op == "is" && parts.size() == 2) {
        printf("is=%d\n", IsDebugLevel(atoi(parts[1].c_str())));
    } else if (op == "set" && parts.size() == 2) {
        SetDebugLevel(atoi(parts[1].c_str()));
    } else if (op == "paths") {
        // Null buffers come first, then the same buffer is reused; the dir copy is printed before
        // the file call overwrites it.
        printPath("dir", GetDebugDir(nullptr));
        printPath("file", GetDebugFile(nullptr));
        char buffer[4096];
        printPath("dircopy", GetDebugDir(buffer));
        printPath("filecopy", GetDebugFile(buffer));
    } else if (op == "pathsN" && parts.size() == 2) {
        char buffer[4096];
        int size = atoi(parts[1].c_str());
        printPath("dirN", GetDebugDirN(buffer, size));
        printPath("fileN", GetDebugFileN(buffer, size));
    } else if (op == "close") {
        CloseDebugFH();
    } else if (op == "setenv" && parts.size() == 3) {
        setenv(parts[1].c_str(), parts[2].c_str(), 1);
    } else if (op == "pid") {
        // Printed as eight hex digits, for tests that match the pid in log names or lines.
        printf("pid=%08x\n", static_cast<unsigned>(getpid()));
    } else if (op == "threads" && parts.size() == 3) {
        // Threads make their first call together, racing the set-up.
        int threads = atoi(parts[1].c_str());
        int lines = atoi(parts[2].c_str());
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([t, lines] {
                for (int i = 0; i < lines; ++i) {
                    // Every thread logs at level 1 with a time stamp; each line is long enough for
                    // lines from different threads to overlap if writes were interleaved.
                    lprintf1("thread %d line %d %s\n", t, i, "0123456789abcdefghijklmnopqrstuvwxyz");
                }
            });
        }
        for (std::thread& th : pool) {
            th.join();
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // The first unknown command stops the run with exit code 2; the commands before it have
        // already run.
        if (!run(argv[i])) {
            fprintf(stderr, "probe: bad command %s\n", argv[i]);
            return 2;
        }
        // Flushed after each command, so its output is written before the next command runs.
        fflush(stdout);
    }
    return 0;
}

// A private folder for one input of a target that makes files: created empty under TMPDIR,
// removed with everything in it when the input is done, so that nothing is left behind
// even when the run is cut short between inputs, nor when a check of the target fails
// (expect removes it before it stops the run).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace fuzzsupport {

inline void removeTree(const char* path) {
    ::nftw(path, [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// The folder of the input in hand; empty between inputs.
inline char g_scratchInUse[128];

// require, for targets with a scratch folder.
inline void expect(bool ok) {
    if (!ok) {
        if (g_scratchInUse[0] != '\0')
            removeTree(g_scratchInUse);
        __builtin_trap();
    }
}

class ScratchFolder {
public:
    explicit ScratchFolder(const char* name) {
        // Under TMPDIR when set, so that a run that gives each target its own folder sees
        // whatever is left behind.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
        require(pattern.size() < sizeof g_scratchInUse && ::mkdtemp(pattern.data()) != nullptr);
        path_ = pattern;
        std::snprintf(g_scratchInUse, sizeof g_scratchInUse, "%s", path_.c_str());
    }
    ~ScratchFolder() {
        removeTree(path_.c_str());
        g_scratchInUse[0] = '\0';
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

    // The names in the folder (not below it), sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(path_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    out.push_back(n);
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

// One environment variable set from a buffer of its own: setenv would keep a copy of every
// value it was ever given, which the leak check sees grow with every input.
template <std::size_t Size>
class EnvironmentSlot {
public:
    explicit EnvironmentSlot(const char* name) : name_(name) {}
    ~EnvironmentSlot() { clear(); }
    EnvironmentSlot(const EnvironmentSlot&) = delete;
    EnvironmentSlot& operator=(const EnvironmentSlot&) = delete;

    void set(const std::string& value) {
        const int n = std::snprintf(text_, sizeof text_, "%s=%s", name_, value.c_str());
        expect(n > 0 && static_cast<std::size_t>(n) < sizeof text_);
        expect(::putenv(text_) == 0);
    }
    void clear() { ::unsetenv(name_); }

private:
    const char* const name_;
    char text_[Size] = {};
};

// The whole content of a file; false when it cannot be read.
inline bool readWholeFile(const std::string& path, std::string& out) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr)
        return false;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    std::fclose(f);
    return true;
}

}  // namespace fuzzsupport

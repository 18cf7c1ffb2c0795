// A private folder for one input (or, kept in a static, for the run) of a target that makes
// files: created empty, removed with everything in it when it goes, so that nothing is left
// behind even when the run is cut short between inputs, nor when a check of the target fails
// (expect removes the run's folder before it stops the run).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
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

// The run's folder as made under TMPDIR; empty when there is none.
inline char g_runFolder[PATH_MAX];

// require, for targets with a scratch folder.
inline void expect(bool ok) {
    if (!ok) {
        if (g_runFolder[0] != '\0')
            removeTree(g_runFolder);
        __builtin_trap();
    }
}

// The folder that holds the run's scratch folders. Made under TMPDIR when set, so that a run
// that gives each target its own folder sees whatever is left behind; but the code under
// test reaches it through a descriptor held open, by a path of some twenty characters, so
// that a long TMPDIR runs into none of its limits (a socket address holds 108 bytes, several
// path buffers 256).
class RunFolder {
public:
    RunFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string made = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-XXXXXX";
        require(made.size() < sizeof g_runFolder && ::mkdtemp(made.data()) != nullptr);
        std::snprintf(g_runFolder, sizeof g_runFolder, "%s", made.c_str());
        fd_ = ::open(g_runFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        expect(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~RunFolder() {
        removeTree(g_runFolder);
        g_runFolder[0] = '\0';
        ::close(fd_);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

inline const std::string& runFolder() {
    static const RunFolder folder;
    return folder.path();
}

class ScratchFolder {
public:
    // Each one is a new folder: a path that an earlier input armed names nothing here.
    explicit ScratchFolder(const char* name) : path_(runFolder() + "/" + name + "-XXXXXX") {
        expect(::mkdtemp(path_.data()) != nullptr);
    }
    ~ScratchFolder() { removeTree(path_.c_str()); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Short, whatever TMPDIR is.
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

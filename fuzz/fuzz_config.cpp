// Configuration text from memory and from a file: load it, then read every key of every
// section through each getter. The getters must agree with each other (the same text, the
// same number in 64, 32 and 8 bits and as a list item, the same error, outputs untouched on
// errors), and a configuration written back from what they read must read back the same:
// the same sections and keys in order, and every key's text and number as before.
#include "QXJCShared/QXConfig.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigGetters.h"
#include "FuzzSupport.h"

using fuzzsupport::require;

namespace {

// Bounds the work per input; each lookup is linear in the section's size.
constexpr std::size_t kMaxKeysPerSection = 64;
constexpr std::size_t kMaxSections = 16;
// Inputs up to this size are also written back and read again: small enough that no key is
// too long to be listed, so everything a reference can name is written back.
constexpr std::size_t kMaxRereadInput = 4000;

struct Section {
    std::string name;  // empty for the global section
    std::vector<std::string> keys;
    bool operator==(const Section& o) const { return name == o.name && keys == o.keys; }
};

// What the getters agree a key holds.
struct Reading {
    int text = 0;  // 0 or the error of the text getters
    std::string value;
    int number = 0;  // 0 or the error of the integer getters
    int64_t i64 = 0;
    bool operator==(const Reading& o) const {
        return text == o.text && value == o.value && number == o.number && i64 == o.i64;
    }
};

int addKey(ConfigData*, const char* key, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(key);
    return 1;
}

int addSection(ConfigData*, const char* name, void* context) {
    static_cast<std::vector<Section>*>(context)->push_back(Section{name, {}});
    return 1;
}

// The global section, then every named one, each with its keys in stored order.
std::vector<Section> listAll(ConfigData* cfg) {
    std::vector<Section> sections{Section{}};
    cfg_enumsections2(cfg, addSection, &sections);
    for (Section& s : sections) {
        cfg_setsection(cfg, s.name.c_str());
        cfg_enumkeys(cfg, addKey, &s.keys);
    }
    cfg_setsection(cfg, "");
    return sections;
}

// Every getter on `key` in the current section, checked against the others.
Reading readKey(ConfigData* cfg, const char* key) {
    Reading r;
    char* text = nullptr;
    int length = -1;
    r.text = cfg_getlongstr(cfg, key, &text, &length);
    static char large[4096];
    const int largeResult = cfg_getstr(cfg, key, large, sizeof large);
    char small[8];
    std::memset(small, 'x', sizeof small);
    const int smallResult = cfg_getstr(cfg, key, small, sizeof small);
    if (r.text == 0) {
        require(text != nullptr && length >= 0 && std::strlen(text) == static_cast<std::size_t>(length));
        r.value.assign(text, static_cast<std::size_t>(length));
        cfg_freestr(text);
        require(largeResult == (length < static_cast<int>(sizeof large) ? 0 : E2BIG));
        require(largeResult != 0 || r.value == large);
        require(smallResult == (length < static_cast<int>(sizeof small) ? 0 : E2BIG));
        if (smallResult == 0)
            require(r.value == small);
        else
            require(std::string(small, sizeof small) == std::string(sizeof small, 'x'));
    } else {
        require(largeResult == r.text && smallResult == r.text);
    }

    r.number = fuzzsupport::readNumber(cfg, key, r.i64);
    // A key that is not there is not there for any getter.
    require(r.text != ENOENT || r.number == ENOENT);
    return r;
}

// Whether `c` can stand in a key or a section header as it is.
bool plain(unsigned char c) { return c > ' ' && c != '=' && c != '#' && c != '\\' && c != '[' && c != ']'; }

bool writableName(const std::string& name) {
    for (unsigned char c : name) {
        if (!plain(c)) return false;
    }
    return true;
}

// A value's text comes back from "key = text" unless it has a line end or ends in a
// backslash (a continuation).
bool writableValue(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos && (value.empty() || value.back() != '\\');
}

// Whether the section itself holds `key`: the lister cuts a key at its first blank, so "j j"
// is listed as "j", and a plain lookup of that name in a named section may find the global
// key instead. Such a key is not written back: in the section it would answer the explicit
// [section]key references, which never fall back. The empty name is the global section.
bool ownKey(ConfigData* cfg, const std::string& section, const std::string& key) {
    char* text = nullptr;
    int length = 0;
    if (cfg_getlongstr(cfg, ("[" + section + "]" + key).c_str(), &text, &length) != 0) return false;
    cfg_freestr(text);
    return true;
}

void exercise(ConfigData* cfg, bool reread) {
    const std::vector<Section> sections = listAll(cfg);
    std::vector<Section> written;
    std::vector<std::vector<Reading>> readings;
    std::string text;
    bool writable = reread;
    for (std::size_t i = 0; i < sections.size() && (reread || i < kMaxSections); ++i) {
        const Section& s = sections[i];
        require(cfg_setsection(cfg, s.name.c_str()) == 0);
        if (writable && !s.name.empty()) {
            writable = writableName(s.name);
            text += "[" + s.name + "]\n";
        }
        written.push_back(Section{s.name, {}});
        readings.emplace_back();
        for (std::size_t k = 0; k < s.keys.size() && (reread || k < kMaxKeysPerSection); ++k) {
            const Reading r = readKey(cfg, s.keys[k].c_str());
            if (r.text != 0 || !writable) continue;
            writable = writableName(s.keys[k]) && writableValue(r.value);
            if (!writable || !ownKey(cfg, s.name, s.keys[k])) continue;
            text += s.keys[k] + " = " + r.value + "\n";
            written.back().keys.push_back(s.keys[k]);
            readings.back().push_back(r);
        }
    }
    cfg_setsection(cfg, "");
    if (!writable) return;

    ConfigData* again = nullptr;
    require(cfg_initmem(&again, text.c_str()) == 0);
    require(listAll(again) == written);
    for (std::size_t i = 0; i < written.size(); ++i) {
        require(cfg_setsection(again, written[i].name.c_str()) == 0);
        for (std::size_t k = 0; k < written[i].keys.size(); ++k)
            require(readKey(again, written[i].keys[k].c_str()) == readings[i][k]);
    }
    cfg_free(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool reread = size <= kMaxRereadInput;

    ConfigData* cfg = nullptr;
    if (cfg_initmem(&cfg, text.c_str()) == 0) exercise(cfg, reread);
    cfg_free(&cfg);

    // The file reader differs: pieces of 255 bytes, marks, NUL bytes.
    const int fd = memfd_create("fuzz_config", MFD_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, data, size) == static_cast<ssize_t>(size)) {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            if (cfg_init(&cfg, path) == 0) exercise(cfg, reread);
            cfg_free(&cfg);
        }
        close(fd);
    }

    char out[256];
    subst_environment(text.c_str(), out, sizeof out);
    return 0;
}

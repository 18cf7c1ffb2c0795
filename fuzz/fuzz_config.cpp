// Configuration text from memory and from a file: load it, then look up
// every key of every section through each getter.
#include "QXJCShared/QXConfig.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Bounds the work per input; each lookup is linear in the section's size.
constexpr int kMaxKeysPerSection = 64;
constexpr int kMaxSections = 16;

int lookUpKey(ConfigData* cfg, const char* key, void* context) {
    int* budget = static_cast<int*>(context);
    char small[8];
    char large[4096];
    cfg_getstr(cfg, key, small, sizeof small);
    cfg_getstr(cfg, key, large, sizeof large);

    char* text = nullptr;
    int length = 0;
    if (cfg_getlongstr(cfg, key, &text, &length) == 0) cfg_freestr(text);

    uint32_t u32 = 0;
    uint8_t u8 = 0;
    int64_t i64 = 0;
    cfg_getint(cfg, key, &u32);
    cfg_getbyte(cfg, key, &u8);
    cfg_getint64(cfg, key, &i64);

    uint32_t a = QXCFG_VALUE_U32;
    char* s1 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    uint8_t b = QXCFG_VALUE_U8;
    char* s2 = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    int64_t c = QXCFG_VALUE_I64;
    cfg_getvalues(cfg, key, 5, &a, &s1, &b, &s2, &c);
    cfg_freestr(s1);
    cfg_freestr(s2);
    return --*budget > 0;
}

int visitSection(ConfigData* cfg, const char* name, void* context) {
    int* sections = static_cast<int*>(context);
    const std::string explicitKey = std::string("[") + name + "]";
    cfg_setsection(cfg, name);
    int budget = kMaxKeysPerSection;
    cfg_enumkeys(cfg, lookUpKey, &budget);
    cfg_setsection(cfg, "");
    char buffer[64];
    cfg_getstr(cfg, explicitKey.c_str(), buffer, sizeof buffer);
    return --*sections > 0;
}

void exercise(ConfigData* cfg) {
    int budget = kMaxKeysPerSection;
    cfg_enumkeys(cfg, lookUpKey, &budget);
    int sections = kMaxSections;
    cfg_enumsections2(cfg, visitSection, &sections);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    ConfigData* cfg = nullptr;
    if (cfg_initmem(&cfg, text.c_str()) == 0) exercise(cfg);
    cfg_free(&cfg);

    // The file reader differs: pieces of 255 bytes, marks, NUL bytes.
    const int fd = memfd_create("fuzz_config", MFD_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, data, size) == static_cast<ssize_t>(size)) {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            if (cfg_init(&cfg, path) == 0) exercise(cfg);
            cfg_free(&cfg);
        }
        close(fd);
    }

    char out[256];
    subst_environment(text.c_str(), out, sizeof out);
    return 0;
}

// One expression as the value of a key, beside keys it may refer to, read
// through every integer getter and as a value list.
#include "QXJCShared/QXConfig.h"

#include <cstdint>
#include <string>

namespace {

const char kKeys[] =
    "a = 5\n"
    "b = a * 2\n"
    "self = self + 1\n"
    "ping = pong\n"
    "pong = 1 + ping\n"
    "twice = E + E\n"
    "[S]\n"
    "c = 0x7fffffffffffffff\n"
    "d = [S]c + E\n"
    "[]\n"
    "E = ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(kKeys);
    // The expression stays on its line; a NUL ends the text anyway.
    for (size_t i = 0; i < size; ++i) {
        const char ch = static_cast<char>(data[i]);
        text += (ch == '\n' || ch == '\r') ? ' ' : ch;
    }
    text += '\n';

    ConfigData* cfg = nullptr;
    if (cfg_initmem(&cfg, text.c_str()) != 0) return 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    int64_t i64 = 0;
    for (const char* key : {"E", "twice", "[S]d"}) {
        cfg_getint(cfg, key, &u32);
        cfg_getbyte(cfg, key, &u8);
        cfg_getint64(cfg, key, &i64);
    }
    cfg_setsection(cfg, "S");
    cfg_getint64(cfg, "d", &i64);

    uint32_t x = QXCFG_VALUE_U32;
    int64_t y = QXCFG_VALUE_I64;
    uint8_t z = QXCFG_VALUE_U8;
    char* s = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    cfg_getvalues(cfg, "E", 4, &x, &y, &s, &z);
    cfg_freestr(s);
    cfg_free(&cfg);
    return 0;
}

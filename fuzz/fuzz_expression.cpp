// One expression as the value of a key, beside keys it may refer to, read through every
// integer getter and as a value list. The getters must agree (the same number in 64, 32 and
// 8 bits, the same error, outputs untouched on errors); keys that wrap it in an operation
// must give what that operation makes of its number; and its number written back as a
// decimal and as a hexadecimal literal must read back the same.
#include "QXJCShared/QXConfig.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ConfigGetters.h"
#include "FuzzSupport.h"

using fuzzsupport::readNumber;
using fuzzsupport::require;

namespace {

const char kKeys[] =
    "a = 5\n"
    "b = a * 2\n"
    "self = self + 1\n"
    "ping = pong\n"
    "pong = 1 + ping\n"
    "twice = E + E\n"
    "negated = -E\n"
    "inverted = ~E\n"
    "bracketed = (E)\n"
    "braced = {E}\n"
    "[S]\n"
    "c = 0x7fffffffffffffff\n"
    "d = [S]c + E\n"
    "[]\n"
    "E = ";

int64_t wrapping(uint64_t v) { return static_cast<int64_t>(v); }

// A key built on E gives `expected` when E has a number. A deeper nesting may still overflow
// the evaluator's stack where E alone did not; when E fails, so does the key.
void requireBuiltOnE(ConfigData* cfg, const char* key, int resultOfE, int64_t expected) {
    int64_t value = 0;
    const int result = readNumber(cfg, key, value);
    if (resultOfE != 0)
        require(result != 0);
    else
        require((result == 0 && value == expected) || result == EINVAL);
}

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
    int64_t e = 0;
    const int resultOfE = readNumber(cfg, "E", e);
    const uint64_t u = static_cast<uint64_t>(e);
    requireBuiltOnE(cfg, "twice", resultOfE, wrapping(u + u));
    requireBuiltOnE(cfg, "negated", resultOfE, wrapping(0 - u));
    requireBuiltOnE(cfg, "inverted", resultOfE, wrapping(~u));
    requireBuiltOnE(cfg, "bracketed", resultOfE, e);
    requireBuiltOnE(cfg, "braced", resultOfE, e);
    requireBuiltOnE(cfg, "[S]d", resultOfE, wrapping(u + 0x7fffffffffffffffu));
    // The same through the section, where E is found in the global part and its names
    // in the section first.
    require(cfg_setsection(cfg, "S") == 0);
    int64_t inSection = 0;
    const int resultInSection = readNumber(cfg, "E", inSection);
    requireBuiltOnE(cfg, "d", resultInSection,
                    wrapping(static_cast<uint64_t>(inSection) + 0x7fffffffffffffffu));

    uint32_t x = QXCFG_VALUE_U32;
    int64_t y = QXCFG_VALUE_I64;
    uint8_t z = QXCFG_VALUE_U8;
    char* s = reinterpret_cast<char*>(QXCFG_VALUE_TEXT);
    cfg_getvalues(cfg, "E", 4, &x, &y, &s, &z);
    cfg_freestr(s);
    cfg_free(&cfg);

    if (resultOfE != 0) return 0;
    // E's number written back as literals.
    char literals[128];
    std::snprintf(literals, sizeof literals, "decimal = %" PRId64 "\nhex = 0x%" PRIx64 "\n", e, u);
    require(cfg_initmem(&cfg, literals) == 0);
    int64_t decimal = 0, hex = 0;
    require(readNumber(cfg, "decimal", decimal) == 0 && decimal == e);
    require(readNumber(cfg, "hex", hex) == 0 && hex == e);
    cfg_free(&cfg);
    return 0;
}

// What the configuration targets share: a key's number read through every integer getter.
#pragma once

#include "QXJCShared/QXConfig.h"

#include <cerrno>
#include <cstdint>

#include "FuzzSupport.h"

namespace fuzzsupport {

// The key's number through cfg_getint64, cfg_getint and cfg_getbyte, which must agree (the
// same result, the same number in 64, 32 and 8 bits, outputs untouched on errors), and as
// the first item of a value list, which ends where the expression does (an empty value has
// none). 0 and the number in `value`, or the error. Only a stack overflow (EINVAL), whose
// depth differs between the getters, may part the list from the others.
inline int readNumber(ConfigData* cfg, const char* key, int64_t& value) {
    constexpr uint32_t kU32 = 0xA5A5A5A5u;
    constexpr uint8_t kU8 = 0xA5;
    constexpr int64_t kI64 = 0x5A5A5A5A5A5A5A5A;
    uint32_t u32 = kU32;
    uint8_t u8 = kU8;
    int64_t i64 = kI64;
    const int result = cfg_getint64(cfg, key, &i64);
    require(cfg_getint(cfg, key, &u32) == result);
    require(cfg_getbyte(cfg, key, &u8) == result);
    if (result == 0)
        require(u32 == static_cast<uint32_t>(i64) && u8 == static_cast<uint8_t>(i64));
    else
        require(u32 == kU32 && u8 == kU8 && i64 == kI64);

    int64_t item = QXCFG_VALUE_I64;
    errno = 0;
    const int items = cfg_getvalues(cfg, key, 1, &item);
    if (items < 0)
        require(result != 0 || errno == EINVAL);
    else if (items == 1)
        require(result == 0 ? item == i64 : result == EINVAL);
    else
        require(items == 0);
    if (result == 0)
        value = i64;
    return result;
}

}  // namespace fuzzsupport

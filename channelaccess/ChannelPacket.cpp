/*
 * Appends status blocks to a byte vector. Each block is an id byte, a 16-bit little-endian length
 * and the data. The string and flag forms go through addBlock, so its length limit holds for them
 * too.
 */
#include "channelaccess/ChannelPacket.h"

#include "channelaccess/Trace.h"

#include <cstring>

bool addBlock(std::vector<std::uint8_t>& out, std::uint8_t id, const std::uint8_t* data, std::size_t length) {
    if (length > StatusBlock::kMaxData) {
        traceError("addBlock(): overflow");
        return false;
    }
    out.push_back(id);
    // Low byte first: a length of 300 (0x012C) is written as 0x2C, then 0x01.
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    if (length > 0) {
        out.insert(out.end(), data, data + length);
    }
    return true;
}

bool addStringBlock(std::vector<std::uint8_t>& out, std::uint8_t id, const char* text) {
    return addBlock(out, id, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

bool addFlagBlock(std::vector<std::uint8_t>& out, std::uint8_t id, bool flag) {
    const std::uint8_t value = flag ? 1 : 0;
    return addBlock(out, id, &value, 1);
}

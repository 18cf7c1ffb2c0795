// The packets on the virtual channel between the remote host and qxvchelper, and the
// status blocks of the status reply. Bytes in, values out: no I/O here.
//
// From the host a packet may come in chunks: a chunk whose first byte is
// ePacketContinuation carries a piece of a longer packet; any other first byte ends the
// packet and is its type. Packets to the host are never chunked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum ChannelPacketType : std::uint8_t {
    ePacketControl = 0,
    ePacketGetFeature = 1,
    ePacketSetFeature = 2,
    ePacketInputReport = 3,
    ePacketContinuation = 0xff,
};

enum ChannelControlCode : std::uint8_t {
    eControlNop = 0,
    eControlStartAccess = 1,
    eControlStopAccess = 2,
    eControlStatus = 3,
};

enum StatusBlockId : std::uint8_t {
    eBlockVersion = 0,
    eBlockOpened = 1,
};

// One status block: id, data length (16 bits, little-endian), data.
struct StatusBlock {
    static constexpr std::size_t kHeaderSize = 3;
    static constexpr std::size_t kMaxData = 0xFFFF;
};

// The version the status reply announces.
inline constexpr const char kChannelVersion[] = "3.1.41.0";

// The longest packet that the host can mean: a set-feature packet carrying an image data
// report with the largest 16-bit chunk length (type, report id, length, 65,535 bytes).
inline constexpr std::size_t kMaxChannelPacket = 1 + 3 + 0xFFFF;

// The longest packet sent to the host, type byte included.
inline constexpr std::size_t kMaxTypedPacket = 260;

// Appends one block; false, with "addBlock(): overflow" traced and nothing appended, when
// the data would not fit its 16-bit length.
bool addBlock(std::vector<std::uint8_t>& out, std::uint8_t id, const std::uint8_t* data, std::size_t length);
bool addStringBlock(std::vector<std::uint8_t>& out, std::uint8_t id, const char* text);
bool addFlagBlock(std::vector<std::uint8_t>& out, std::uint8_t id, bool flag);

// The remote-desktop client's side of a virtual channel driver, as this plug-in uses
// it: the records the client and the plug-in pass each other, the procedure types,
// the information classes and the result codes. Only the fields the plug-in reads or
// writes are named; the rest is reserved space whose content is the client's.
// Layouts are those of x86-64 (pointers 8 bytes, little-endian); the offsets are
// checked below.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- result codes -------------------------------------------------------------
constexpr int kIcaSuccess = 0;
constexpr int kIcaNoMemory = 1001;        // pipes, fork, memory, pipe start
constexpr int kIcaBufferTooSmall = 1004;  // module information buffer below 52 bytes
constexpr int kIcaNoClientLink = 1011;    // the client's procedure array is missing
constexpr int kIcaNothingToSend = 21;     // DriverPoll: the queue is empty
constexpr int kIcaClientBusy = 30;        // DriverPoll: the client refused a packet
constexpr int kIcaClientQueueFull = 1016;  // QueueVirtualWrite's refusal that becomes 30

// ---- information classes of the client's query (6) and set (7) procedures -----
constexpr std::uint32_t kIcaClassOpenVirtualChannel = 0x21;
constexpr std::uint32_t kIcaClassVirtualWriteHook = 10;
constexpr int kIcaQueryInformation = 6;
constexpr int kIcaSetInformation = 7;

// ---- procedure table handed to the client by Load ------------------------------
constexpr std::uint16_t kIcaProcedureCount = 8;
enum IcaProcedureIndex {
    kIcaLoad = 0,                 // IcaLoadProc
    kIcaUnload = 1,               // IcaUnloadProc
    kIcaOpen = 2,                 // IcaDriverProc: (driver data, IcaOpenRecord*, size word)
    kIcaClose = 3,                // IcaDriverProc
    kIcaInfo = 4,                 // IcaDriverProc: (driver data, IcaInfoRequest*, size word)
    kIcaPoll = 5,                 // IcaDriverProc: arguments ignored
    kIcaQueryInformationEntry = 6,  // IcaDriverProc: the size word becomes 24
    kIcaSetInformationEntry = 7,    // IcaDriverProc: no effect
};

struct IcaLinkRecord;
struct IcaDriverData;

// Entries are stored as this type; each is called through its own type below.
using IcaAnyProc = void (*)();
using IcaLoadProc = int (*)(IcaLinkRecord* link);
using IcaUnloadProc = int (*)(void* ignored, IcaLinkRecord* link);
using IcaDriverProc = int (*)(IcaDriverData* driverData, void* parameter, std::uint16_t* sizeWord);

// ---- records -----------------------------------------------------------------

// Given to Load and Unload.
struct IcaLinkRecord {
    std::uint8_t reserved0[4];
    std::uint16_t procedureCount;   // 4: written
    std::uint8_t reserved6[2];
    IcaAnyProc* procedures;         // 8: written, kIcaProcedureCount entries
    IcaDriverData* driverData;      // 16: written
    std::uint8_t reserved24[24];
    void* libMgrCallTable;          // 48: read by Load
};

// A client procedure reached through the channel-driver link: its first argument is
// the link's clientData.
using IcaClientProc = int (*)(void* clientData, void* parameter, std::uint16_t* sizeWord);

// The client's channel-driver link.
struct IcaChannelDriverLink {
    std::uint8_t reserved0[8];
    IcaClientProc* procedures;  // 8: the client's procedure array, null when missing
    void* clientData;           // 16
};

// The plug-in's driver data record (32 bytes).
struct IcaDriverData {
    std::uint32_t channelMask;            // 0
    std::uint8_t reserved4[4];
    IcaChannelDriverLink* channelDriver;  // 8
    std::uint32_t lastError;              // 16: never set
    std::uint8_t reserved20[4];
    std::uint64_t reserved24;             // 24: cleared by DriverOpen
};

// Given to EntryOpen.
struct IcaOpenRecord {
    std::uint8_t reserved0[8];
    IcaChannelDriverLink* channelDriver;  // 8: read
    std::uint32_t channelMask;            // 16: written
};

// Passed to the client's query (6) and set (7) procedures; its size (24) goes in a
// separate u16 passed by pointer.
struct IcaInfoRequest {
    std::uint32_t infoClass;  // 0
    std::uint8_t reserved4[4];
    void* buffer;             // 8
    std::uint16_t length;     // 16
    std::uint8_t reserved18[6];
};

// Class 0x21: opens a virtual channel by name.
struct IcaOpenChannelBuffer {
    const char* name;        // 0
    std::uint16_t channel;   // 8: filled by the client
    std::uint8_t reserved10[6];
};

// The memory section record handed to QueueVirtualWrite.
struct IcaMemorySection {
    std::uint32_t length;  // 0
    std::uint8_t reserved4[4];
    const std::uint8_t* data;  // 8
};

// The hook through which the remote host's channel data arrives.
using IcaWriteHookProc = int (*)(void* driverData, std::uint16_t channel, std::uint8_t* data, std::uint16_t length);
// The client's procedure that queues data for the remote host.
using IcaQueueVirtualWriteProc = int (*)(void* clientData, std::uint16_t channel, IcaMemorySection* sections,
                                         std::uint16_t sectionCount, std::uint16_t flags);

// Class 10: registers the write hook.
struct IcaWriteHookBuffer {
    std::uint16_t channel;                       // 0: written
    std::uint8_t reserved2[6];
    void* driverData;                            // 8: written, passed back to the hook
    IcaWriteHookProc hook;                       // 16: written
    void* clientData;                            // 24: filled by the client
    std::uint8_t reserved32[32];
    std::uint16_t maximumWriteSize;              // 64: filled by the client
    std::uint8_t reserved66[6];
    IcaQueueVirtualWriteProc queueVirtualWrite;  // 72: filled by the client
};

// Given to DriverInfo.
struct IcaModuleInfoRequest {
    std::uint8_t* buffer;   // 0
    std::uint16_t length;   // 8: read, then 52
};

// The module information record that DriverInfo writes (52 bytes; only these
// offsets are written).
constexpr std::size_t kIcaModuleInfoSize = 52;
constexpr std::size_t kIcaModuleInfoChannelMaskOffset = 36;
constexpr std::size_t kIcaModuleInfoMaxDataOffset = 48;

// The client's INI access table (g_pMemIniCallTable): entry 4 reads an integer,
// entry 2 a string (its result is not used).
constexpr int kIcaMemIniGetInt = 4;
constexpr int kIcaMemIniGetString = 2;
using IcaMemIniGetIntProc = int (*)(const char* section, const char* key, int defaultValue);
using IcaMemIniGetStringProc = int (*)(const char* section, const char* key, const char* defaultValue, char* buffer,
                                       int bufferSize);

static_assert(offsetof(IcaLinkRecord, procedureCount) == 4);
static_assert(offsetof(IcaLinkRecord, procedures) == 8);
static_assert(offsetof(IcaLinkRecord, driverData) == 16);
static_assert(offsetof(IcaLinkRecord, libMgrCallTable) == 48);
static_assert(offsetof(IcaChannelDriverLink, procedures) == 8);
static_assert(offsetof(IcaChannelDriverLink, clientData) == 16);
static_assert(sizeof(IcaDriverData) == 32);
static_assert(offsetof(IcaDriverData, channelDriver) == 8);
static_assert(offsetof(IcaDriverData, lastError) == 16);
static_assert(offsetof(IcaDriverData, reserved24) == 24);
static_assert(offsetof(IcaOpenRecord, channelDriver) == 8);
static_assert(offsetof(IcaOpenRecord, channelMask) == 16);
static_assert(sizeof(IcaInfoRequest) == 24);
static_assert(offsetof(IcaInfoRequest, buffer) == 8);
static_assert(offsetof(IcaInfoRequest, length) == 16);
static_assert(sizeof(IcaOpenChannelBuffer) == 16);
static_assert(offsetof(IcaOpenChannelBuffer, channel) == 8);
static_assert(offsetof(IcaMemorySection, data) == 8);
static_assert(sizeof(IcaWriteHookBuffer) == 80);
static_assert(offsetof(IcaWriteHookBuffer, driverData) == 8);
static_assert(offsetof(IcaWriteHookBuffer, hook) == 16);
static_assert(offsetof(IcaWriteHookBuffer, clientData) == 24);
static_assert(offsetof(IcaWriteHookBuffer, maximumWriteSize) == 64);
static_assert(offsetof(IcaWriteHookBuffer, queueVirtualWrite) == 72);
static_assert(offsetof(IcaModuleInfoRequest, length) == 8);

// The plug-in's only export.
extern "C" __attribute__((visibility("default"))) int Load(IcaLinkRecord* link);

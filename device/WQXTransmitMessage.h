// One command on its way to the pad: the bytes that go onto the link, the
// request as the device handed it over (given back on confirmation), and the
// flag word that says how the link treats it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class WQXTransmitMessage {
public:
    using Bytes = std::vector<uint8_t>;

    // Flag word of WProtocol::sendMessage and of a queued message.
    static constexpr uint32_t SleepAfter = 0x01;     // sender sleeps 80 ms once the message is finished
    static constexpr uint32_t WaitForAnswer = 0x02;  // wait for the pad's answer, then confirm
    static constexpr uint32_t IsGetFeature = 0x04;   // a read request: 0x80 followed by the report id
    static constexpr uint32_t Crc16 = 0x08;          // serial only: append CRC-16 before framing
    static constexpr uint32_t LineAction = 0x10;     // serial only: perform the line action instead of data

    // How long the sender pauses after a message with SleepAfter.
    static constexpr uint32_t SleepAfterMs = 80;

    WQXTransmitMessage() = default;
    WQXTransmitMessage(Bytes data, Bytes command, uint32_t flags)
        : m_data(std::move(data)), m_command(std::move(command)), m_flags(flags) {}
    WQXTransmitMessage(const WQXTransmitMessage&) = default;
    WQXTransmitMessage(WQXTransmitMessage&&) = default;
    WQXTransmitMessage& operator=(const WQXTransmitMessage&) = default;
    WQXTransmitMessage& operator=(WQXTransmitMessage&&) = default;
    virtual ~WQXTransmitMessage() = default;

    const Bytes& getData() const { return m_data; }
    const Bytes& getCommand() const { return m_command; }
    uint32_t getFlags() const { return m_flags; }

    bool isSleepAfter() const { return (m_flags & SleepAfter) != 0; }
    bool isWaitForAnswer() const { return (m_flags & WaitForAnswer) != 0; }
    bool isGetFeature() const { return (m_flags & IsGetFeature) != 0; }
    bool isLineAction() const { return (m_flags & LineAction) != 0; }

private:
    Bytes m_data;
    Bytes m_command;
    uint32_t m_flags = 0;
};

// The simulated pad's serial front: a server thread on the master end of a real
// pseudo-terminal that speaks the serial link's framing on top of a SimPad model. The host
// opens the terminal end (directly, or at "/dev/ttyS<n>" through a SerialNode).
//
// Framing: a frame starts with the only byte that has bit 7 set (0x80, 0x40 for a CRC at the
// payload's end, the unit count's bits 12..7), then the count's bits 6..0, then the payload
// packed seven bits to a unit. The pad answers
//   a read {0x80, id}     with the report framed, or the Command Notification {0x81, code}
//                         when the model refuses it (Stall),
//   any other report      with {0x81, 0x00} once the model took it, {0x81, code} when it
//                         refuses it,
//   a frame with a bad CRC with {0x81, 0x03} ("crc"), without telling the model,
// and says nothing for the model's Silence fault. Reports the test pushes into the model (pen
// data) go out unasked. The codec here is written apart from the host's, so that the tests of
// one check the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SerialNodes.h"
#include "SimPad.h"

namespace simpad {

namespace serialwire {

inline constexpr std::uint8_t kNotification = 0x81;
inline constexpr std::uint8_t kResultCrc = 0x03;

// CRC-16/ARC.
std::uint16_t crc16(const Bytes& data);
// The frame of `payload`; with `crc` its CRC is appended (low byte first) and flagged.
Bytes frame(const Bytes& payload, bool crc);
// A complete frame's payload (CRC checked and taken off); nullopt when malformed.
struct Decoded {
  bool crcFlag = false;
  bool crcOk = true;
  Bytes payload;
};
std::optional<Decoded> decode(const Bytes& frame);

}  // namespace serialwire

class SimSerialPad : private SimPadListener {
 public:
  struct Options {
    bool replyCrc = true;                   // frames to the host carry a CRC
    std::uint8_t refusalCode = 0x03;        // result code for the model's Stall fault
  };

  // Opens the pseudo-terminal and starts the server thread. Throws std::runtime_error.
  explicit SimSerialPad(std::shared_ptr<SimPad> pad);
  SimSerialPad(std::shared_ptr<SimPad> pad, Options options);
  // Stops the server thread and closes both ends.
  ~SimSerialPad() override;

  SimSerialPad(const SimSerialPad&) = delete;
  SimSerialPad& operator=(const SimSerialPad&) = delete;

  SimPad& pad() { return *pad_; }
  // The host's end: "/dev/pts/<n>", and the descriptor this pad keeps open on it (so that the
  // line stays up between opens of the host; -1 after hangUp), for tcgetattr.
  const std::string& terminalPath() const { return pty_.terminalPath(); }
  int terminalFd() const;

  void setRefusalCode(std::uint8_t code);
  // Bytes onto the line as they are (dropped after hangUp).
  void sendRaw(Bytes bytes);
  // One frame onto the line.
  void sendFrame(const Bytes& payload, bool crc);
  // The pad's end closes: the host's terminal is hung up. Returns once done.
  void hangUp();

  // Every complete frame from the host, as it arrived.
  std::vector<Bytes> frames() const;
  bool waitFrames(std::size_t count, std::chrono::milliseconds timeout) const;
  // Every byte from the host, in order.
  Bytes bytes() const;
  bool waitBytes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void inputQueued() override;
  void unplugged() override;

  void serve();
  void wake();
  void readHost();
  void handleFrame(const Bytes& frame);
  void answer(const Bytes& payload);
  void notifyResult(std::uint8_t code);
  void writeHost(const Bytes& bytes);
  void drainInput();

  const std::shared_ptr<SimPad> pad_;
  Pty pty_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  // Server thread only.
  Bytes collecting_;
  bool inFrame_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_:
  Options options_;
  bool stop_ = false;
  bool hangUpRequested_ = false;
  bool hungUp_ = false;
  std::vector<Bytes> rawOut_;
  std::vector<Bytes> frames_;
  Bytes bytes_;

  std::thread thread_;
};

}  // namespace simpad

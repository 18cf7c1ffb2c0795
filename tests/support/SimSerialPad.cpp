/*
 * Implements the serial front: a codec that packs payloads seven bits to a byte behind a two-byte
 * header, and a server thread that owns the pseudo-terminal's master end. Test calls and the
 * model's listener callbacks only change state under mutex_ and write one byte to a wake pipe.
 * Each pass, serve() applies a pending hang-up, sends queued raw bytes, pushes the model's queued
 * reports, then waits and reads the host. readHost records bytes and splits them into frames, and
 * handleFrame answers each through the SimPad model. changed_ is notified whenever recorded bytes,
 * frames or the hang-up state change.
 */
#include "SimSerialPad.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace simpad {
namespace serialwire {

// Takes bits least significant first from a start value of 0 with no final XOR; each step mixes in
// the low bit of crc XOR the current data bit.
std::uint16_t crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : data) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ (byte >> bit)) & 1) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (mix) crc ^= 0xA001;
    }
  }
  return crc;
}

Bytes frame(const Bytes& payload, bool crc) {
  Bytes data = payload;
  if (crc) {
    const std::uint16_t c = crc16(payload);
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  // One bit stream, most significant bit of each byte first, seven bits a unit.
  Bytes units;
  // pending holds only the bits not yet emitted; masking after each byte keeps it under 7 bits.
  std::uint32_t pending = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    pending = (pending << 8) | byte;
    bits += 8;
    while (bits >= 7) {
      bits -= 7;
      units.push_back(static_cast<std::uint8_t>((pending >> bits) & 0x7F));
    }
    pending &= (1u << bits) - 1;
  }
  // Example: payload {0x80, 0x02} without CRC is 16 bits, giving units 0x40, 0x00 and a last unit
  // 0x40 holding the final two bits plus five zeros, so the frame is 80 03 40 00 40.
  if (bits > 0) units.push_back(static_cast<std::uint8_t>((pending << (7 - bits)) & 0x7F));
  const std::size_t count = units.size();
  Bytes out;
  out.reserve(count + 2);
  out.push_back(static_cast<std::uint8_t>(0x80 | (crc ? 0x40 : 0) | ((count >> 7) & 0x3F)));
  out.push_back(static_cast<std::uint8_t>(count & 0x7F));
  out.insert(out.end(), units.begin(), units.end());
  return out;
}

std::optional<Decoded> decode(const Bytes& frame) {
  if (frame.size() < 2 || (frame[0] & 0x80) == 0) return std::nullopt;
  // The count's six high bits come from the first byte and seven low bits from the second; the
  // frame must be exactly that many units long.
  const std::size_t count = (static_cast<std::size_t>(frame[0] & 0x3F) << 7) | (frame[1] & 0x7F);
  if (frame.size() != count + 2) return std::nullopt;
  Decoded d;
  d.crcFlag = (frame[0] & 0x40) != 0;
  std::uint32_t pending = 0;
  int bits = 0;
  for (std::size_t i = 2; i < frame.size(); ++i) {
    if ((frame[i] & 0x80) != 0) return std::nullopt;
    pending = (pending << 7) | frame[i];
    bits += 7;
    // Each unit yields at most one byte, since fewer than eight bits are left over before it.
    if (bits >= 8) {
      bits -= 8;
      d.payload.push_back(static_cast<std::uint8_t>((pending >> bits) & 0xFF));
    }
    pending &= (1u << bits) - 1;
  }
  // What is left is the fill: fewer than seven bits, all zero.
  if (bits >= 7 || pending != 0) return std::nullopt;
  if (d.crcFlag) {
    if (d.payload.size() < 2) return std::nullopt;
    const std::size_t n = d.payload.size() - 2;
    // The last two payload bytes are the CRC, low byte first; a mismatch sets crcOk false instead
    // of rejecting the frame, so the caller can answer it.
    const std::uint16_t got = static_cast<std::uint16_t>(d.payload[n] | (d.payload[n + 1] << 8));
    d.payload.resize(n);
    d.crcOk = crc16(d.payload) == got;
  }
  return d;
}

}  // namespace serialwire

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxReply = 4096;
constexpr int kWriteWaitMs = 1000;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

SimSerialPad::SimSerialPad(std::shared_ptr<SimPad> pad) : SimSerialPad(std::move(pad), Options{}) {}

SimSerialPad::SimSerialPad(std::shared_ptr<SimPad> pad, Options options) : pad_(std::move(pad)), options_(options) {
  if (!pad_) throw std::invalid_argument("SimSerialPad: no pad");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("SimSerialPad: pipe2(): ") + std::strerror(errno));
  wakeRead_ = ends[0];
  wakeWrite_ = ends[1];
  // The model may call inputQueued or unplugged as soon as the listener is added; both only write
  // to the wake pipe, which exists by then.
  pad_->addListener(this);
  thread_ = std::thread([this] { serve(); });
}

SimSerialPad::~SimSerialPad() {
  // Unregistering first keeps model callbacks away during teardown; the pipe is closed only after
  // join, because serve() polls it until then.
  pad_->removeListener(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake();
  thread_.join();
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

int SimSerialPad::terminalFd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hungUp_ ? -1 : pty_.terminal();
}

void SimSerialPad::setRefusalCode(std::uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.refusalCode = code;
}

void SimSerialPad::sendRaw(Bytes bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rawOut_.push_back(std::move(bytes));
  }
  wake();
}

void SimSerialPad::sendFrame(const Bytes& payload, bool crc) { sendRaw(serialwire::frame(payload, crc)); }

void SimSerialPad::hangUp() {
  std::unique_lock<std::mutex> lock(mutex_);
  hangUpRequested_ = true;
  wake();
  // Blocks until serve() has closed both ends, or until the pad is being destroyed and no hang-up
  // will come.
  changed_.wait(lock, [&] { return hungUp_ || stop_; });
}

std::vector<Bytes> SimSerialPad::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

bool SimSerialPad::waitFrames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

Bytes SimSerialPad::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

bool SimSerialPad::waitBytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

void SimSerialPad::inputQueued() { wake(); }

// Called on whatever thread unplugs the model: only ask the server thread.
void SimSerialPad::unplugged() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hangUpRequested_ = true;
  }
  wake();
}

void SimSerialPad::wake() {
  // The pipe is non-blocking, so writing into a full pipe fails at once instead of blocking the
  // caller.
  const char byte = 1;
  // A full pipe already wakes the server.
  const ssize_t n = ::write(wakeWrite_, &byte, 1);
  (void)n;
}

void SimSerialPad::serve() {
  for (;;) {
    bool hangUpNow = false;
    std::vector<Bytes> raw;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      // A hang-up is applied once; hungUp_ stays true and later requests are ignored.
      hangUpNow = hangUpRequested_ && !hungUp_;
      // Raw bytes are taken under the lock and written after it, so writeHost's waits never block
      // callers.
      raw.swap(rawOut_);
    }
    if (hangUpNow) {
      std::lock_guard<std::mutex> lock(mutex_);
      pty_.closeMaster();
      pty_.closeTerminal();  // under the lock: terminalFd() reads it
      hungUp_ = true;
      changed_.notify_all();
    }
    for (const Bytes& bytes : raw) writeHost(bytes);
    drainInput();

    // poll ignores a negative descriptor, so when master() is negative only the wake pipe is
    // watched.
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {pty_.master(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      // Empties the pipe so the next poll blocks until a new wake; many wakes fold into one pass.
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    if (pty_.master() >= 0 && (fds[1].revents & POLLIN) != 0) readHost();
  }
}

void SimSerialPad::readHost() {
  std::uint8_t buffer[kReadChunk];
  const ssize_t n = ::read(pty_.master(), buffer, sizeof buffer);
  if (n <= 0) return;  // nothing yet; this pad keeps the terminal open, so the line stays up
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), buffer, buffer + n);
    changed_.notify_all();
  }
  for (ssize_t i = 0; i < n; ++i) {
    const std::uint8_t byte = buffer[i];
    if ((byte & 0x80) != 0) {
      // A byte with bit 7 set starts a new frame and discards any partial one.
      collecting_.assign(1, byte);
      inFrame_ = true;
      continue;
    }
    if (!inFrame_) continue;
    collecting_.push_back(byte);
    if (collecting_.size() < 2) continue;
    const std::size_t count = (static_cast<std::size_t>(collecting_[0] & 0x3F) << 7) | (collecting_[1] & 0x7F);
    // A zero count ends collection with nothing handed on, so an empty frame is never answered.
    if (count == 0) {
      inFrame_ = false;
      continue;
    }
    if (collecting_.size() == count + 2) {
      inFrame_ = false;
      handleFrame(collecting_);
    }
  }
}

void SimSerialPad::handleFrame(const Bytes& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames are recorded before decoding, so malformed ones still show up in frames().
    frames_.push_back(frame);
    changed_.notify_all();
  }
  std::optional<serialwire::Decoded> decoded = serialwire::decode(frame);
  if (!decoded) return;  // a frame the pad cannot read is not answered
  if (!decoded->crcOk) {
    notifyResult(serialwire::kResultCrc);
    return;
  }
  const Bytes& payload = decoded->payload;
  if (payload.empty()) return;
  std::uint8_t refusal = 0;
  bool replyCrc = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal = options_.refusalCode;
    replyCrc = options_.replyCrc;
  }
  // A payload of 0x80 plus an id is a read; anything else, a lone 0x80 included, goes to the model
  // as a report. A Silence fault matches no branch, so nothing is sent.
  if (payload[0] == 0x80 && payload.size() >= 2) {
    const Reply reply = pad_->get(payload[1], kMaxReply, frame);
    if (reply.fault == Fault::None)
      writeHost(serialwire::frame(reply.data, replyCrc));
    else if (reply.fault == Fault::Stall)
      notifyResult(refusal);
    return;
  }
  const Reply reply = pad_->set(payload, frame);
  if (reply.fault == Fault::None)
    notifyResult(0x00);
  else if (reply.fault == Fault::Stall)
    notifyResult(refusal);
}

void SimSerialPad::notifyResult(std::uint8_t code) {
  bool replyCrc = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replyCrc = options_.replyCrc;
  }
  writeHost(serialwire::frame({serialwire::kNotification, code}, replyCrc));
}

void SimSerialPad::writeHost(const Bytes& bytes) {
  std::size_t done = 0;
  // EINTR retries; EAGAIN waits up to kWriteWaitMs for room, and any other failure or a timeout
  // stops.
  while (pty_.master() >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(pty_.master(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{pty_.master(), POLLOUT, 0};
      if (::poll(&fd, 1, kWriteWaitMs) > 0) continue;
    }
    return;  // the host does not read: the rest is lost, as on a real line
  }
}

void SimSerialPad::drainInput() {
  bool replyCrc = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replyCrc = options_.replyCrc;
  }
  // Sends every report takeInput yields until it returns nullopt; while master() is negative,
  // reports stay queued in the model.
  while (pty_.master() >= 0) {
    std::optional<Bytes> report = pad_->takeInput();
    if (!report) break;
    writeHost(serialwire::frame(*report, replyCrc));
  }
}

}  // namespace simpad

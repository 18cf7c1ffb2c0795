// The simulated pad's TCP front: a server thread on 127.0.0.1:0 or [::1]:0
// that speaks the TCP link's packet format on top of a SimPad model.
//
// Each command arrives as an 8-byte USB SETUP packet (21 09 ... for a SET
// with the report behind it, A1 01 ... for a GET). A SET is answered with the
// 4-byte ACK 06 00 00 00, a GET with the report itself; the model's Stall
// fault answers NAK 15 00 00 00 instead, its Silence fault nothing at all.
// Reports the test pushes into the model (pen data) go out unasked. One
// connection at a time: a new one replaces the old.
//
// Knobs besides the model's faults: closeConnection (the pad drops the link,
// after what sendRaw queued before), pauseAccept (slow accept: while paused
// the listen queue is kept full, so that a new connect hangs until the pause
// ends), sendRaw (arbitrary bytes as one piece) and cutWrites (every write
// in pieces, as a network may deliver it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SimPad.h"

namespace simpad {

class SimTcpPad : private SimPadListener {
 public:
  enum class Family { IPv4, IPv6 };

  static constexpr std::uint8_t kAck = 0x06;
  static constexpr std::uint8_t kNak = 0x15;

  // Listens on the loopback address of `family`, on `port` (0: any free one),
  // and starts the server thread. A port of an earlier front puts another pad
  // behind the same address. Throws std::runtime_error when the socket cannot
  // be set up.
  explicit SimTcpPad(std::shared_ptr<SimPad> pad, Family family = Family::IPv4, std::uint16_t port = 0);
  // Stops the server thread and closes every socket.
  ~SimTcpPad() override;

  SimTcpPad(const SimTcpPad&) = delete;
  SimTcpPad& operator=(const SimTcpPad&) = delete;

  SimPad& pad() { return *pad_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string address() const;

  // The pad closes its current connection.
  void closeConnection();
  // Paused: nothing is accepted and the listen queue is filled, so that a
  // client's connect hangs. Resuming accepts again. Returns once in effect.
  void pauseAccept(bool paused);
  // Sends the bytes as one piece on the current connection (dropped without one).
  void sendRaw(Bytes bytes);
  // Every write to the host from now on goes out in pieces of these sizes in
  // turn (the last size repeats; kRest takes what is left), each its own
  // send, `gap` apart so that the host reads them apart. Empty: whole.
  static constexpr std::size_t kRest = static_cast<std::size_t>(-1);
  void cutWrites(std::vector<std::size_t> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(1));

  // Connections accepted so far (fillers of the paused queue not counted).
  std::size_t connectionCount() const;
  bool waitConnections(std::size_t count, std::chrono::milliseconds timeout) const;
  bool connected() const;
  // Every command packet as it arrived, in order; a packet that could not be
  // read (unknown SETUP) is recorded as the bytes that were dropped.
  std::vector<Bytes> packets() const;
  bool waitPackets(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void inputQueued() override;
  void unplugged() override;

  void serve();
  void wake();
  void acceptClient();
  void closeClient();
  void readClient();
  void handlePackets();
  void sendToClient(const Bytes& bytes);
  bool sendPiece(const std::uint8_t* data, std::size_t length);
  void drainInput();
  void openFillers();
  void closeFillers();

  const std::shared_ptr<SimPad> pad_;
  const Family family_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;

  // Server thread only.
  int clientFd_ = -1;
  Bytes rx_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_:
  bool stop_ = false;
  bool closeRequested_ = false;
  bool paused_ = false;
  bool pauseApplied_ = false;
  std::deque<Bytes> rawOut_;
  std::vector<std::size_t> cuts_;
  std::chrono::milliseconds cutGap_{1};
  std::size_t connections_ = 0;
  bool connected_ = false;
  std::vector<Bytes> packets_;
  std::vector<int> fillers_;
  std::set<std::uint16_t> fillerPorts_;

  std::thread thread_;
};

}  // namespace simpad

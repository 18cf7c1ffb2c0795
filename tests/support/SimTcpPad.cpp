/*
 * A loopback TCP listener that serves a SimPad model to one client at a time from a server thread
 * woken through a non-blocking pipe. Each request starts with an 8-byte header: 0x21 0x09 headers
 * carry a little-endian length in bytes 6 and 7 and pass the following data to the model's set,
 * and 0xA1 0x01 headers ask get for the id in byte 2. Sets are answered with ACK or NAK, gets with
 * the report. Test calls change state under mutex_ and wake the thread, which alone owns the
 * client socket and receive buffer.
 */
#include "SimTcpPad.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace simpad {
namespace {

constexpr std::size_t kReadChunk = 4096;
// GET answers are not cut to the SETUP packet's length: the adapter hands
// the whole report back.
constexpr std::size_t kMaxGetReply = 4096;
// Longest wait, in milliseconds, for the client's socket to take more bytes before the client is
// dropped.
constexpr int kSendWaitMs = 1000;
// A filler connect still pending after this many milliseconds counts as a full queue; kMaxFillers
// bounds the fillers per pause.
constexpr int kFillerWaitMs = 200;
constexpr int kMaxFillers = 8;

// Replies are four bytes: the ACK or NAK code, then three zeros.
const Bytes kAckReply{SimTcpPad::kAck, 0x00, 0x00, 0x00};
const Bytes kNakReply{SimTcpPad::kNak, 0x00, 0x00, 0x00};

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reports errno's text, so callers must keep errno from the failing call until here.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("SimTcpPad: " + what + ": " + std::strerror(errno));
}

// Fills a socket address for the loopback of the family.
socklen_t loopback(SimTcpPad::Family family, std::uint16_t port, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (family == SimTcpPad::Family::IPv6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof *in6;
  }
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  return sizeof *in;
}

std::uint16_t portOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

SimTcpPad::SimTcpPad(std::shared_ptr<SimPad> pad, Family family, std::uint16_t port)
    : pad_(std::move(pad)), family_(family) {
  if (!pad_) throw std::invalid_argument("SimTcpPad: no pad");
  const int domain = family_ == Family::IPv6 ? AF_INET6 : AF_INET;
  listenFd_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket()");
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage;
  const socklen_t size = loopback(family_, port, storage);
  // Backlog 0: the kernel then queues a single connection, which makes the
  // paused queue easy to fill.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(listenFd_, 0) != 0) {
    const int err = errno;
    // closeFd may change errno, so the bind or listen error is saved and restored for fail().
    closeFd(listenFd_);
    errno = err;
    fail("bind()/listen()");
  }
  socklen_t length = sizeof storage;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
  // Read back from the socket, so a requested port of 0 yields the port the kernel chose.
  port_ = portOf(storage);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    closeFd(listenFd_);
    errno = err;
    fail("pipe2()");
  }
  wakeRead_ = ends[0];
  wakeWrite_ = ends[1];
  pad_->addListener(this);
  thread_ = std::thread([this] { serve(); });
}

SimTcpPad::~SimTcpPad() {
  pad_->removeListener(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake();
  thread_.join();
  closeFillers();
  closeFd(listenFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

std::string SimTcpPad::address() const {
  const std::string port = std::to_string(port_);
  return family_ == Family::IPv6 ? "[::1]:" + port : "127.0.0.1:" + port;
}

void SimTcpPad::closeConnection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closeRequested_ = true;
  }
  wake();
}

void SimTcpPad::pauseAccept(bool paused) {
  // Unpausing closes the fillers first, freeing the queue before the thread polls the listener
  // again.
  if (!paused) closeFillers();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = paused;
    wake();
    // Waits until serve() has applied the new state; on pause it has stopped polling the listener,
    // so the fillers opened next stay queued instead of accepted.
    changed_.wait(lock, [&] { return pauseApplied_ == paused || stop_; });
  }
  if (paused) openFillers();
}

void SimTcpPad::sendRaw(Bytes bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rawOut_.push_back(std::move(bytes));
  }
  wake();
}

void SimTcpPad::cutWrites(std::vector<std::size_t> pieces, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pieces are byte counts for successive writes of each later send; the last count repeats, and
  // an empty list means whole writes.
  cuts_ = std::move(pieces);
  cutGap_ = gap;
}

std::size_t SimTcpPad::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool SimTcpPad::waitConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

bool SimTcpPad::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

std::vector<Bytes> SimTcpPad::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

bool SimTcpPad::waitPackets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
}

void SimTcpPad::inputQueued() { wake(); }

void SimTcpPad::unplugged() { closeConnection(); }

void SimTcpPad::wake() {
  const char byte = 1;
  // A full pipe already wakes the server.
  ssize_t n = ::write(wakeWrite_, &byte, 1);
  (void)n;
}

void SimTcpPad::serve() {
  for (;;) {
    bool paused = false;
    bool closeNow = false;
    std::deque<Bytes> raw;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      paused = paused_;
      if (pauseApplied_ != paused) {
        pauseApplied_ = paused;
        changed_.notify_all();
      }
      closeNow = closeRequested_;
      closeRequested_ = false;
      raw.swap(rawOut_);
    }
    // Raw bytes go out before a requested close, so data queued just before closeConnection still
    // reaches the client.
    for (const Bytes& bytes : raw) sendToClient(bytes);
    if (closeNow) closeClient();
    drainInput();

    // While paused the listener entry is -1, and with no client so is the client entry; poll
    // ignores both.
    pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {paused ? -1 : listenFd_, POLLIN, 0}, {clientFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents != 0) acceptClient();
    if (clientFd_ >= 0 && fds[2].revents != 0) readClient();
  }
  closeClient();
}

void SimTcpPad::acceptClient() {
  sockaddr_storage peer;
  socklen_t size = sizeof peer;
  const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // closeFillers never clears fillerPorts_, so a filler still waiting in the queue after
    // unpausing is dropped here too.
    if (fillerPorts_.count(portOf(peer)) != 0) {
      ::close(fd);  // one of our own fillers of the paused queue
      return;
    }
  }
  // Each piece of a cut write goes out at once, not held back for the ACK of the one before.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A new connection replaces the current client, closing it and discarding its partial input.
  closeClient();
  clientFd_ = fd;
  rx_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  ++connections_;
  connected_ = true;
  changed_.notify_all();
}

void SimTcpPad::closeClient() {
  if (clientFd_ < 0) return;
  closeFd(clientFd_);
  rx_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  changed_.notify_all();
}

void SimTcpPad::readClient() {
  std::uint8_t buffer[kReadChunk];
  const ssize_t n = ::recv(clientFd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // recv returning 0 means the client closed its side; that and any error but EAGAIN or EINTR
    // drop the connection.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    closeClient();
    return;
  }
  rx_.insert(rx_.end(), buffer, buffer + n);
  handlePackets();
}

void SimTcpPad::handlePackets() {
  // Handles every complete buffered packet; stops with fewer than 8 bytes left, with a set's data
  // incomplete, or once a send has closed the client.
  while (rx_.size() >= 8 && clientFd_ >= 0) {
    Bytes packet;
    Reply reply;
    bool isGet = false;
    if (rx_[0] == 0x21 && rx_[1] == 0x09) {
      // Example: bytes 6 and 7 of 0x02 0x00 give length 2, so the packet is 10 bytes and the model
      // gets its last 2.
      const std::size_t length = static_cast<std::size_t>(rx_[6]) | (static_cast<std::size_t>(rx_[7]) << 8);
      if (rx_.size() < 8 + length) return;  // the rest of the report is still on its way
      packet.assign(rx_.begin(), rx_.begin() + 8 + static_cast<std::ptrdiff_t>(length));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(packet.size()));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(packet);
        changed_.notify_all();
      }
      reply = pad_->set(Bytes(packet.begin() + 8, packet.end()), packet);
    } else if (rx_[0] == 0xA1 && rx_[1] == 0x01) {
      packet.assign(rx_.begin(), rx_.begin() + 8);
      rx_.erase(rx_.begin(), rx_.begin() + 8);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(packet);
        changed_.notify_all();
      }
      reply = pad_->get(packet[2], kMaxGetReply, packet);
      isGet = true;
    } else {
      // Not a SETUP packet this front knows: the stream cannot be followed
      // any more, so drop what is there and refuse it.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(rx_);
        changed_.notify_all();
      }
      rx_.clear();
      sendToClient(kNakReply);
      return;
    }
    switch (reply.fault) {
      case Fault::None:
        sendToClient(isGet ? reply.data : kAckReply);
        break;
      case Fault::Stall:
        sendToClient(kNakReply);
        break;
      case Fault::Silence:
        break;
    }
  }
}

void SimTcpPad::sendToClient(const Bytes& bytes) {
  std::vector<std::size_t> cuts;
  std::chrono::milliseconds gap;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cuts = cuts_;
    gap = cutGap_;
  }
  std::size_t done = 0;
  for (std::size_t i = 0; done < bytes.size(); ++i) {
    // Example: cuts {1, 3} split a 10-byte reply into 1, 3, 3 and 3 bytes, sleeping gap between
    // pieces but not before the first.
    const std::size_t size = cuts.empty() ? kRest : cuts[std::min(i, cuts.size() - 1)];
    const std::size_t n = std::min(size, bytes.size() - done);
    if (done != 0) std::this_thread::sleep_for(gap);
    // A failed piece means the client was dropped, so the rest of the reply is abandoned.
    if (!sendPiece(bytes.data() + done, n)) return;
    done += n;
  }
}

bool SimTcpPad::sendPiece(const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (clientFd_ >= 0 && done < length) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; MSG_DONTWAIT
    // keeps a stalled client from blocking the thread beyond the poll below.
    const ssize_t n = ::send(clientFd_, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{clientFd_, POLLOUT, 0};
      if (::poll(&fd, 1, kSendWaitMs) > 0) continue;
    }
    // Reached on a timed-out wait, a send of 0 or any other error; clientFd_ becomes -1, ending
    // the loop with done short of length.
    closeClient();  // the host does not read or has gone
  }
  return done == length;
}

void SimTcpPad::drainInput() {
  // Without a client the model's reports stay queued for the next one.
  if (clientFd_ < 0) return;
  while (clientFd_ >= 0) {
    std::optional<Bytes> report = pad_->takeInput();
    if (!report) break;
    sendToClient(*report);
  }
}

void SimTcpPad::openFillers() {
  for (int i = 0; i < kMaxFillers; ++i) {
    // Non-blocking, so connect returns at once with EINPROGRESS when the queue cannot take the
    // connection yet.
    const int fd = ::socket(family_ == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_storage storage;
    const socklen_t size = loopback(family_, port_, storage);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    sockaddr_storage local;
    socklen_t localSize = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fillers_.push_back(fd);
      // The filler's local port is what acceptClient sees as the peer's port, which is how it
      // recognises fillers.
      fillerPorts_.insert(portOf(local));
    }
    pollfd pfd{fd, POLLOUT, 0};
    // A connect that does not complete means the queue is full.
    if (rc != 0 && ::poll(&pfd, 1, kFillerWaitMs) == 0) return;
  }
}

void SimTcpPad::closeFillers() {
  std::vector<int> fillers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties fillers_, so each descriptor is closed once.
    fillers.swap(fillers_);
  }
  for (int fd : fillers) ::close(fd);
}

}  // namespace simpad

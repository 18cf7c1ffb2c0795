// Pseudo-terminals for the serial tests, and a way to reach one at the device path the serial
// transport opens ("/dev/cua<n>" or "/dev/ttyS<n>") without touching the host's /dev.
//
// The first SerialNode moves the calling thread into a private mount namespace (root only),
// mounts a tmpfs over /dev there and binds every entry of the original /dev back into it,
// except the real serial ports (ttyS*, cua*, ttyUSB*, ttyACM*, ttyAMA*), so that a test can
// never reach one. Each SerialNode then creates its path in that tmpfs and binds a terminal (or
// any file) over it. Only the calling thread and the threads it starts afterwards see the
// nodes (the calling thread also gets a working directory of its own): make them, and open
// the ports, on one thread (the test's).
#pragma once

#include <string>

namespace simpad {

// A pseudo-terminal pair, both ends close-on-exec. The master (the far end of the line) is
// non-blocking; the terminal end is in raw mode, so that nothing is echoed before a host has
// set its own mode.
class Pty {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  // The terminal end as this object keeps it open (for tcgetattr); -1 once closed.
  int terminal() const { return terminal_; }
  // "/dev/pts/<n>"
  const std::string& terminalPath() const { return path_; }

  // Closing the master hangs the terminal up: its reads see end of file, its writes fail.
  void closeMaster();
  void closeTerminal();

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::string path_;
};

class SerialNode {
 public:
  // Empty when nodes can be made on this thread; else why not (not root, no namespace).
  static std::string unavailableReason();

  // nodePath: "/dev/<name>" (directly in /dev); target: what it opens, e.g. a terminal path.
  // Throws std::runtime_error when the node cannot be made.
  SerialNode(const std::string& nodePath, const std::string& target);
  // Unbinds and removes the node.
  ~SerialNode();
  SerialNode(const SerialNode&) = delete;
  SerialNode& operator=(const SerialNode&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace simpad

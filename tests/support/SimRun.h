// The launcher behind simpad-run: a simulated USB bus with pads, and one command run under
// it (like umockdev-run), whose exit status becomes the launcher's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SimPad.h"
#include "SimUsbBus.h"

namespace simpad {

struct RunPad {
  const PadProfile* model = nullptr;
  UsbPadOptions usb;
  std::vector<std::pair<int, Fault>> faults;  // key (report id, SimPad::kAllReports, kBulk), fault
  std::vector<int> faultCounts;               // per fault: requests it hits, or SimPad::kForever
  std::vector<std::pair<std::uint8_t, std::size_t>> shortReplies;  // report id, length
  bool unplugOnSignal = false;
};

struct RunOtherDevice {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint8_t bus = 1;
  std::uint8_t address = 2;
  std::uint8_t deviceClass = 0xFF;
};

struct RunOptions {
  std::vector<RunPad> pads;
  std::vector<RunOtherDevice> others;
  std::string logPath;  // empty: no log
  bool verbose = false;
  bool waitAll = false;  // also wait for what the command leaves running (a daemon)
  std::vector<std::string> command;
};

extern const char* const kRunUsage;

// Parses the arguments after the program name. Throws std::invalid_argument with a message
// naming the offending argument.
RunOptions parseRunOptions(const std::vector<std::string>& args);

// One line of the launcher's log for a request a pad saw, without the line end, e.g.
// "SET 001:011 id=20 len=2 2000" or "GET 001:011 id=09 stall".
std::string logLine(std::uint8_t bus, std::uint8_t address, const Event& event);

// Silences the emulation library's own messages (unless verbose).
void quietEmulationLogs(bool verbose);

// Builds the bus, runs the command under it and waits for it, forwarding SIGINT, SIGTERM,
// SIGHUP and SIGQUIT; SIGUSR1 shows the pads that wait for it, SIGUSR2 unplugs the pads that
// wait for it. With waitAll the launcher also waits for every process the command leaves
// behind (they are reparented to it), and the command runs in its own process group, to
// which the signals go. Returns the command's exit status, 128 + the signal that ended it,
// or 127 when it could not be started. Throws std::runtime_error when the bus cannot be built.
// The command gets SIGKILL when the launcher ends, however it ends; the emulation folder goes
// with every return and throw, and with a sanitizer's report.
int runWithPads(const RunOptions& options);

}  // namespace simpad

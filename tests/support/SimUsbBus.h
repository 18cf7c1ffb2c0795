// The USB front of the simulated pad: an emulated bus on which the real libusb-1.0 finds and
// drives SimPad objects through usbfs requests.
//
// The bus owns the process's one emulation testbed. It must exist before the code under test
// creates its libusb context and must outlive every context (destroy contexts first). Code
// under test runs with the emulation preloaded: in this process (see SimPreload.h) or in a
// child that inherits the environment (see SimRun.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SimPad.h"

namespace simpad {

// When a pad shows up on the bus.
struct Appearance {
  enum class Kind { Now, AfterScans, AfterDelay, OnTrigger };
  Kind kind = Kind::Now;
  unsigned scans = 0;
  std::chrono::milliseconds delay{0};

  static Appearance now() { return {}; }
  // Invisible to the next `k` libusb contexts: plugged in when the (k+1)-th context made
  // after addPad() scans the bus, so that context has it in its first device list. Each
  // libusb_init scans once; device lists of a live context are no scans. Contexts still
  // alive at that moment learn of the pad by hot-plug, as with a real bus.
  static Appearance afterScans(unsigned k) { return {Kind::AfterScans, k, {}}; }
  static Appearance afterDelay(std::chrono::milliseconds d) { return {Kind::AfterDelay, 0, d}; }
  // When SimUsbBus::trigger() is called.
  static Appearance onTrigger() { return {Kind::OnTrigger, 0, {}}; }
};

struct UsbPadOptions {
  std::uint8_t bus = 1;
  std::uint8_t address = 11;  // 2..127; address 1 is the bus's root hub
  std::optional<std::uint16_t> vendorId;   // default: the pads' vendor
  std::optional<std::uint16_t> productId;  // default: the model's
  std::uint8_t deviceClass = 0;            // class in the device descriptor
  std::uint8_t interfaceClass = 3;         // class of interface 0 (3: HID)
  bool bulkInterface = true;               // interface 1 with the bulk OUT endpoint 0x02
  std::string kernelDriver;                // bound to interface 0 until detached; empty: none
  bool hidDescriptor = true;               // false: reading the HID descriptor stalls
  std::optional<Bytes> reportDescriptor;   // replaces the generated HID report descriptor
  Appearance appear;
};

class SimUsbBus {
 public:
  // Creates the testbed; throws std::logic_error while another SimUsbBus exists.
  SimUsbBus();
  ~SimUsbBus();
  SimUsbBus(const SimUsbBus&) = delete;
  SimUsbBus& operator=(const SimUsbBus&) = delete;

  // Plugs a pad in (now or later, as options.appear says). Returns the device node the
  // suite will open, e.g. "/dev/bus/usb/001/011". Throws std::invalid_argument for a taken
  // or invalid place.
  std::string addPad(std::shared_ptr<SimPad> pad, UsbPadOptions options = {});
  std::string addPad(std::shared_ptr<SimPad> pad, std::uint8_t bus, std::uint8_t address);

  // A device that is not a pad (e.g. a keyboard): listed with its descriptors; it has no
  // emulated usbfs behind its node, so whatever a client asks of it fails.
  void addOtherDevice(std::uint16_t vendorId, std::uint16_t productId, std::uint8_t bus,
                      std::uint8_t address, std::uint8_t deviceClass = 0xFF);

  // Pulls the pad out: transfers in flight end with LIBUSB_ERROR_NO_DEVICE, later ones fail,
  // and new device lists no longer hold it. The same as SimPad::unplug(). A pad not yet shown
  // is withdrawn. The place can be used again once no handle of the old device is open.
  void unplug(std::uint8_t bus, std::uint8_t address);

  // Shows every pad added with Appearance::onTrigger().
  void trigger();

  bool present(std::uint8_t bus, std::uint8_t address) const;
  bool waitPresent(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds timeout) const;

  // True once no handle of the device at that place is open (closing is noticed by the
  // emulation's thread, a moment after libusb_close returns).
  bool waitUnused(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds timeout) const;

  // Binds (a name) or unbinds (empty) a kernel driver on interface 0 of a present pad.
  void setKernelDriver(std::uint8_t bus, std::uint8_t address, std::string driver);
  std::string kernelDriver(std::uint8_t bus, std::uint8_t address) const;

  // How many libusb contexts have scanned the bus so far.
  unsigned scans() const;
  bool waitScans(unsigned count, std::chrono::milliseconds timeout) const;

  // How often a client asked for a finished transfer when none was: an event loop that spins
  // on an always-ready device node shows up here by the thousand.
  unsigned long emptyReaps() const;

  // The testbed's root directory (the value of UMOCKDEV_DIR).
  std::string rootDir() const;

  // "/dev/bus/usb/001/011"
  static std::string nodePath(std::uint8_t bus, std::uint8_t address);
  // The suite's device name: "dev_bus_001_00b" (three hexadecimal digits each).
  static std::string deviceName(std::uint8_t bus, std::uint8_t address);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simpad

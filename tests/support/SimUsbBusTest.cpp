// The USB front driven by the real libusb-1.0 (this program runs with the emulation
// preloaded, see simpad_gtest_main.cpp).
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "SimPad.h"
#include "SimUsbBus.h"

using namespace simpad;
using namespace std::chrono_literals;

namespace {

// These deleters let the unique_ptr aliases below free libusb objects at scope exit. Handles and
// transfers are locals in the test bodies, so they are destroyed before the fixture's Context ends
// the library.
struct ContextExit {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
struct HandleClose {
  void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
struct TransferFree {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using Context = std::unique_ptr<libusb_context, ContextExit>;
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;
using Transfer = std::unique_ptr<libusb_transfer, TransferFree>;

// Returns an empty Context if libusb_init fails, and SetUp turns that into a failed assertion.
// Each call makes a separate context that does its own device scan, which PadAppearsAfterScans
// counts through bus_.scans().
Context newContext() {
  libusb_context* c = nullptr;
  if (libusb_init(&c) != 0) return nullptr;
  return Context(c);
}

// One device as the tests compare it: its ids and class from the device descriptor, plus its bus
// and address. operator== checks all five fields, so EXPECT_EQ on vectors of these also checks
// their order.
struct Found {
  std::uint16_t vendorId, productId;
  std::uint8_t bus, address, deviceClass;
  bool operator==(const Found& o) const {
    return vendorId == o.vendorId && productId == o.productId && bus == o.bus && address == o.address &&
           deviceClass == o.deviceClass;
  }
};

// Prints a device in gtest failure messages. For example, 0x056A:0x00A2 at bus 1, address 11
// prints as "56a:a2@1:11 class 0", with the ids in lowercase hex and std::dec restored for the
// place.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << std::hex << f.vendorId << ":" << f.productId << "@" << std::dec << int(f.bus) << ":" << int(f.address)
            << " class " << int(f.deviceClass);
}

// Lists the context's devices in libusb's order. It skips any device whose descriptor cannot be
// read and any with vendor 0x1D6B, so an expected list holds only the pads and the other devices
// that were added.
std::vector<Found> list(libusb_context* ctx) {
  std::vector<Found> out;
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &devices);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(devices[i], &d) != 0) continue;
    if (d.idVendor == 0x1D6B) continue;  // root hubs
    out.push_back({d.idVendor, d.idProduct, libusb_get_bus_number(devices[i]), libusb_get_device_address(devices[i]),
                   d.bDeviceClass});
  }
  // A negative count means no list was allocated, so the list is freed only after a successful
  // call. Passing 1 also releases the list's reference on each device.
  if (n >= 0) libusb_free_device_list(devices, 1);
  return out;
}

// Each call reads a new device list, so a long-lived context that has heard of a hot-plug or an
// unplug shows it here.
bool listed(libusb_context* ctx, std::uint8_t bus, std::uint8_t address) {
  for (const Found& f : list(ctx)) {
    if (f.bus == bus && f.address == address) return true;
  }
  return false;
}

// If no device matches bus:address, rc stays LIBUSB_ERROR_NOT_FOUND. If libusb_open fails, the
// handle comes back empty and *error holds that code. Either way the caller only sees an empty
// Handle unless it asks for the code.
Handle open(libusb_context* ctx, std::uint8_t bus, std::uint8_t address, int* error = nullptr) {
  Handle h;
  int rc = LIBUSB_ERROR_NOT_FOUND;
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &devices);
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(devices[i]) != bus || libusb_get_device_address(devices[i]) != address) continue;
    libusb_device_handle* raw = nullptr;
    rc = libusb_open(devices[i], &raw);
    if (rc == 0) h.reset(raw);
    // Stops at the first device at that place, whether or not it opened.
    break;
  }
  // libusb_open took its own reference on the device, so freeing the list with its references does
  // not invalidate the handle.
  if (n >= 0) libusb_free_device_list(devices, 1);
  if (error) *error = rc;
  return h;
}

// GET_REPORT of a feature report into a 256-byte buffer, as the suite does it.
int getFeature(libusb_device_handle* h, std::uint8_t id, Bytes& out, unsigned timeout = 500) {
  // Byte 0 is set to the report id, and the buffer is exactly as long as the 256 bytes given as
  // wLength.
  out.assign(256, 0);
  out[0] = id;
  // bmRequestType 0xA1 is a class request to an interface, device-to-host, and request 0x01 is HID
  // GET_REPORT. wValue carries type 3 (feature) in its high byte and the id in its low byte. For
  // example, id 0x08 gives 0x0308, which goes out on the wire as 08 03. wIndex 0 addresses
  // interface 0.
  const int rc = libusb_control_transfer(h, 0xA1, 0x01, static_cast<std::uint16_t>(0x0300 | id), 0, out.data(), 256,
                                         timeout);
  // Cuts out down to the bytes actually returned, or to empty on a negative code, so tests can
  // compare out directly while rc still carries the error.
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return rc;
}

// SET_REPORT: 0x21 is a class request to an interface, host-to-device, and request 0x09 sends a
// feature report whose id is its first byte. The report must not be empty. For example, {0x20,
// 0x00} gives wValue 0x0320 and wLength 2, and the call returns 2 on success.
int setFeature(libusb_device_handle* h, Bytes report, unsigned timeout = 500) {
  return libusb_control_transfer(h, 0x21, 0x09, static_cast<std::uint16_t>(0x0300 | report[0]), 0, report.data(),
                                 static_cast<std::uint16_t>(report.size()), timeout);
}

// Runs the context's events until `done` or the deadline.
bool handleEventsUntil(libusb_context* ctx, const int& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Each pass waits at most 50 ms, so both the flag and the deadline are checked again at least
    // that often.
    timeval tv{0, 50000};
    // Passing `done` as the completion flag lets libusb return as soon as a callback sets it. The
    // const_cast is needed only because libusb takes an int*.
    libusb_handle_events_timeout_completed(ctx, &tv, const_cast<int*>(&done));
  }
  // False means the deadline passed while `done` was still 0.
  return done != 0;
}

// user_data must point to the int that is passed as `done` to handleEventsUntil. Setting it to 1
// ends that loop.
void LIBUSB_CALL markDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

class UsbTest : public ::testing::Test {
 protected:
  // If newContext failed, the test stops here before any libusb call gets a null context.
  void SetUp() override { ASSERT_TRUE(ctx) << "libusb_init failed"; }

  // Creates a pad of the named model and plugs it in at bus:address, which defaults to 1:11, the
  // same place openClaimed uses. addPad throws std::invalid_argument if the place is taken, is
  // still held by an open handle, or is address 1.
  std::shared_ptr<SimPad> plug(const char* model, std::uint8_t bus = 1, std::uint8_t address = 11) {
    auto pad = SimPad::create(model);
    bus_.addPad(pad, bus, address);
    return pad;
  }

  // Failures here are recorded with EXPECT rather than ASSERT, and the returned handle may be
  // empty. Interface 0 is the HID interface; interface 1 carries the bulk endpoint.
  Handle openClaimed(std::uint8_t bus = 1, std::uint8_t address = 11, int iface = 0) {
    Handle h = open(ctx.get(), bus, address);
    EXPECT_TRUE(h);
    if (h) {
      EXPECT_EQ(libusb_claim_interface(h.get(), iface), 0);
    }
    return h;
  }

  // Declared before ctx, so the context is built after the bus exists. Pads plugged in before a
  // context is made show up in its first scan; pads plugged in later reach it by hot-plug.
  SimUsbBus bus_;
  Context ctx = newContext();  // after the bus: it goes first
};

// --- Finding pads ----------------------------------------------------------------------------

TEST_F(UsbTest, OnePadIsFoundWithItsDescriptors) {
  auto pad = plug("STU-540");
  // The STU-540 model enumerates as 056A:00A2 with device class 0.
  EXPECT_EQ(list(ctx.get()), (std::vector<Found>{{0x056A, 0x00A2, 1, 11, 0}}));
  // nodePath uses zero-padded decimal (address 11 becomes "011"), while deviceName uses hex for
  // each field (address 10 becomes "00a", bus 0x12 becomes "012").
  EXPECT_EQ(SimUsbBus::nodePath(1, 11), "/dev/bus/usb/001/011");
  EXPECT_EQ(SimUsbBus::deviceName(1, 10), "dev_bus_001_00a");
  EXPECT_EQ(SimUsbBus::deviceName(0x12, 7), "dev_bus_012_007");

  // The raw list is walked to reach the libusb_device, because the config descriptor is read from
  // the device and not from a handle.
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(ctx.get(), &devices);
  libusb_device* dev = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_device_address(devices[i]) == 11) dev = devices[i];
  }
  ASSERT_NE(dev, nullptr);
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cfg), 0);
  ASSERT_EQ(cfg->bNumInterfaces, 2);
  // Interface 0 must be HID class 3 with a single interrupt IN endpoint 0x81 and 64-byte packets.
  const libusb_interface_descriptor& hid = cfg->interface[0].altsetting[0];
  EXPECT_EQ(hid.bInterfaceClass, 3);
  ASSERT_EQ(hid.bNumEndpoints, 1);
  EXPECT_EQ(hid.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(hid.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
  EXPECT_EQ(hid.endpoint[0].wMaxPacketSize, 64);
  EXPECT_EQ(hid.extra_length, 9) << "the HID descriptor sits behind the interface";
  // Interface 1 holds the bulk OUT endpoint 0x02 that BulkOutInPieces writes to.
  const libusb_interface_descriptor& bulk = cfg->interface[1].altsetting[0];
  ASSERT_EQ(bulk.bNumEndpoints, 1);
  EXPECT_EQ(bulk.endpoint[0].bEndpointAddress, 0x02);
  EXPECT_EQ(bulk.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
  libusb_free_config_descriptor(cfg);
  libusb_free_device_list(devices, 1);
}

TEST_F(UsbTest, TwoPadsAnOddPadAndAnotherDevice) {
  plug("STU-300", 1, 11);
  plug("STU-520", 2, 5);
  UsbPadOptions odd;
  odd.address = 12;
  odd.deviceClass = 0xFF;
  odd.interfaceClass = 0xFF;
  odd.bulkInterface = false;
  // This pad has vendor class 0xFF, no bulk interface, and sits at address 12.
  bus_.addPad(SimPad::create("STU-430"), odd);
  bus_.addOtherDevice(0x046D, 0xC077, 1, 3, 0);
  // A new context scans after all four devices were added.
  Context fresh = newContext();
  std::vector<Found> found = list(fresh.get());
  // Sorted by bus and address, so the check does not depend on the order libusb enumerates in.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::make_pair(a.bus, a.address) < std::make_pair(b.bus, b.address);
  });
  // The other device at 1:3 passes list's root-hub filter, and the odd pad keeps its 0xFF class.
  EXPECT_EQ(found, (std::vector<Found>{{0x046D, 0xC077, 1, 3, 0},
                                       {0x056A, 0x00A1, 1, 11, 0},
                                       {0x056A, 0x00A3, 1, 12, 0xFF},
                                       {0x056A, 0x00A8, 2, 5, 0}}));
  // 1:12 is already taken by the odd pad.
  EXPECT_THROW(plug("STU-540", 1, 12), std::invalid_argument) << "place taken";
  EXPECT_THROW(plug("STU-540", 1, 1), std::invalid_argument) << "the root hub's place";
}

TEST_F(UsbTest, DescriptorsReadOverTheWire) {
  UsbPadOptions o;
  o.hidDescriptor = false;
  o.address = 12;
  plug("STU-540");
  bus_.addPad(SimPad::create("STU-520"), o);
  Handle h = open(ctx.get(), 1, 11);
  ASSERT_TRUE(h);
  unsigned char buf[1024];
  // A standard GET_DESCRIPTOR for type 0x21 (the HID class descriptor), index 0, 9 bytes.
  const int hid = libusb_get_descriptor(h.get(), 0x21, 0, buf, 9);
  ASSERT_EQ(hid, 9);
  EXPECT_EQ(buf[1], 0x21);
  // Bytes 7 and 8 hold the report descriptor's length, low byte first.
  const int reportLength = buf[7] | (buf[8] << 8);
  EXPECT_GT(reportLength, 8);
  EXPECT_LE(reportLength, 6144);
  // Type 0x22 is the report descriptor, and its length must match what the HID descriptor
  // announced.
  EXPECT_EQ(libusb_get_descriptor(h.get(), 0x22, 0, buf, sizeof buf), reportLength);
  EXPECT_EQ(buf[0], 0x06) << "a usage page item first";
  // Only 9 of the 18 bytes are asked for. Byte 8 is the low byte of idVendor 0x056A.
  EXPECT_EQ(libusb_get_descriptor(h.get(), LIBUSB_DT_DEVICE, 0, buf, 9), 9) << "cut to what was asked for";
  EXPECT_EQ(buf[1], LIBUSB_DT_DEVICE);
  EXPECT_EQ(buf[8], 0x6A);
  unsigned char name[32];
  // String index 1 carries the model name.
  ASSERT_GT(libusb_get_string_descriptor_ascii(h.get(), 1, name, sizeof name), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(name), "STU-540");

  Handle plain = open(ctx.get(), 1, 12);
  ASSERT_TRUE(plain);
  // This pad was added without a HID descriptor, so that request stalls, yet the device descriptor
  // still comes back whole.
  EXPECT_EQ(libusb_get_descriptor(plain.get(), 0x21, 0, buf, 9), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_get_descriptor(plain.get(), LIBUSB_DT_DEVICE, 0, buf, 18), 18);
}

// --- Feature reports -----------------------------------------------------------------------

TEST_F(UsbTest, FeatureReportsCarryExactSetupPackets) {
  auto pad = plug("STU-540");
  Handle h = openClaimed();
  Bytes reply;
  // Report 0x08 returns 17 bytes: the id, then the model name, which is read up to its first zero
  // byte.
  ASSERT_EQ(getFeature(h.get(), 0x08, reply), 17);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&reply[1])), "STU-540");
  ASSERT_EQ(getFeature(h.get(), 0x03, reply), 5);
  EXPECT_EQ(reply, (Bytes{0x03, 0x00, 0x00, 0x00, 0x00}));

  EXPECT_EQ(setFeature(h.get(), {0x20, 0x00}), 2);
  // Blocks until the pad has received report 0x20 and returns what it got.
  EXPECT_EQ(pad->waitForSet(0x20, 5s), (Bytes{0x20, 0x00}));
  // Clip report 0x2A holds four little-endian 16-bit values: 0, 0, 0x0320 and 0x01E0, which are 0,
  // 0, 800 and 480, as checked at the end.
  Bytes clip{0x2A, 0, 0, 0, 0, 0x20, 0x03, 0xE0, 0x01};
  EXPECT_EQ(setFeature(h.get(), clip), 9);

  const std::vector<Event> e = pad->events();
  // Two GETs and two SETs, recorded in the order they were made.
  ASSERT_EQ(e.size(), 4u);
  // The wire bytes are the 8-byte setup packet. After bmRequestType and bRequest come wValue 08
  // 03, wIndex 00 00 and wLength 00 01, which is 256 little-endian.
  EXPECT_EQ(e[0].wire, (Bytes{0xA1, 0x01, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(e[2].kind, EventKind::Set);
  // For a SET, wLength is the report's own length, 2.
  EXPECT_EQ(e[2].wire, (Bytes{0x21, 0x09, 0x20, 0x03, 0x00, 0x00, 0x02, 0x00}));
  EXPECT_EQ(e[3].data, clip);
  EXPECT_EQ(pad->settings().clipRect, (std::array<std::uint16_t, 4>{0, 0, 800, 480}));
}

// One fault scenario. key names the report id, all reports, or the bulk endpoint to fault. what
// picks the request to make, and expected is the libusb code the first attempt must return.
struct FaultCase {
  const char* name;
  int key;
  Fault fault;
  enum { Get, Set, Bulk } what;
  int expected;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class UsbFaultTest : public UsbTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbFaultTest, FailsOnceThenWorks) {
  const FaultCase& c = GetParam();
  auto pad = plug("STU-540");
  // The count 1 faults only the next matching request, so the second attempt must succeed.
  pad->inject(c.key, c.fault, 1);
  // A bulk transfer needs interface 1 claimed; report requests use interface 0.
  Handle h = openClaimed(1, 11, c.what == FaultCase::Bulk ? 1 : 0);
  auto attempt = [&] {
    Bytes out;
    // The 100 ms timeouts make the silence cases end quickly with LIBUSB_ERROR_TIMEOUT.
    if (c.what == FaultCase::Get) return getFeature(h.get(), 0x09, out, 100);
    if (c.what == FaultCase::Set) return setFeature(h.get(), {0x21, 0x01}, 100);
    Bytes data(100, 0x5A);
    int sent = 0;
    const int rc = libusb_bulk_transfer(h.get(), 0x02, data.data(), 100, &sent, 100);
    // Returns the bytes sent on success, so a positive result means success for all three kinds of
    // request.
    return rc == 0 ? sent : rc;
  };
  EXPECT_EQ(attempt(), c.expected);
  EXPECT_GT(attempt(), 0) << "the next request is answered";
}

// Stall faults must give LIBUSB_ERROR_PIPE and silence faults LIBUSB_ERROR_TIMEOUT. Each fault is
// set either on the exact key the request uses or on kAllReports/kBulk.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbFaultTest,
    ::testing::Values(FaultCase{"GetStall", 0x09, Fault::Stall, FaultCase::Get, LIBUSB_ERROR_PIPE},
                      FaultCase{"GetSilence", SimPad::kAllReports, Fault::Silence, FaultCase::Get, LIBUSB_ERROR_TIMEOUT},
                      FaultCase{"SetStall", SimPad::kAllReports, Fault::Stall, FaultCase::Set, LIBUSB_ERROR_PIPE},
                      FaultCase{"SetSilence", 0x21, Fault::Silence, FaultCase::Set, LIBUSB_ERROR_TIMEOUT},
                      FaultCase{"BulkStall", SimPad::kBulk, Fault::Stall, FaultCase::Bulk, LIBUSB_ERROR_PIPE},
                      FaultCase{"BulkSilence", SimPad::kBulk, Fault::Silence, FaultCase::Bulk, LIBUSB_ERROR_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbTest, ShortReplyIsNoError) {
  auto pad = plug("STU-540");
  // The next reply to report 0x09 is cut to 11 bytes, once only. The second read gets the full 17.
  pad->shortReply(0x09, 11, 1);
  Handle h = openClaimed();
  Bytes reply;
  EXPECT_EQ(getFeature(h.get(), 0x09, reply), 11);
  EXPECT_EQ(getFeature(h.get(), 0x09, reply), 17);
  // An id the pad does not know stalls, like a real device would.
  EXPECT_EQ(getFeature(h.get(), 0x5A, reply), LIBUSB_ERROR_PIPE) << "a report the pad does not know";
}

// --- Interrupt IN and bulk OUT -------------------------------------------------------------

TEST_F(UsbTest, InterruptReadWaitsForAPushedReport) {
  auto pad = plug("STU-430");
  Handle h = openClaimed();
  std::array<unsigned char, 64> buf{};
  int done = 0;
  // An asynchronous read that stays pending, so the test can measure what the bus does while idle.
  Transfer t(libusb_alloc_transfer(0));
  // The 5 s timeout covers both waits below, so the transfer ends only when a report arrives.
  libusb_fill_interrupt_transfer(t.get(), h.get(), 0x81, buf.data(), 64, markDone, &done, 5000);
  ASSERT_EQ(libusb_submit_transfer(t.get()), 0);
  EXPECT_FALSE(handleEventsUntil(ctx.get(), done, 100ms)) << "nothing pushed yet";
  // Counts how many empty reaps the bus saw during the 100 ms of idle event handling.
  const unsigned long idle = bus_.emptyReaps();
  EXPECT_LT(idle, 20u) << "the idle read must not spin";

  // A pen sample pushed as report 0x34. The same sample is built again below with penReport to
  // compare bytes.
  pad->pushPen(0x34, PenSample{true, 1, 0x200, 0x1000, 0x0800, 7, 42});
  ASSERT_TRUE(handleEventsUntil(ctx.get(), done, 5s));
  EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
  // The pen report fills only the first 11 bytes; byte 11 must be zero.
  ASSERT_EQ(t->actual_length, 64) << "whole packets, zero-padded";
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 11), penReport(0x34, PenSample{true, 1, 0x200, 0x1000, 0x0800, 7, 42}));
  EXPECT_EQ(buf[11], 0);

  // Reports pushed while nobody reads wait for the next read, in order.
  pad->pushInput({0x01, 0x81});
  pad->pushInput({0x01, 0x82});
  int n = 0;
  // Synchronous reads take the queued reports in the order they were pushed.
  EXPECT_EQ(libusb_interrupt_transfer(h.get(), 0x81, buf.data(), 64, &n, 1000), 0);
  EXPECT_EQ(buf[1], 0x81);
  EXPECT_EQ(libusb_interrupt_transfer(h.get(), 0x81, buf.data(), 64, &n, 1000), 0);
  EXPECT_EQ(buf[1], 0x82);
}

TEST_F(UsbTest, InterruptReadTimesOutAndLosesNothing) {
  auto pad = plug("STU-500");
  Handle h = openClaimed();
  std::array<unsigned char, 64> buf{};
  int n = -1;
  // The 30 ms read expires with nothing queued and sets the transferred count to 0.
  EXPECT_EQ(libusb_interrupt_transfer(h.get(), 0x81, buf.data(), 64, &n, 30), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(n, 0);
  pad->pushInput({0x30, 0x80, 0x10});
  EXPECT_EQ(libusb_interrupt_transfer(h.get(), 0x81, buf.data(), 64, &n, 1000), 0);
  EXPECT_EQ(buf[0], 0x30) << "the timed-out read did not take the report";
}

TEST_F(UsbTest, BulkOutInPieces) {
  auto pad = plug("STU-540");
  Handle h = openClaimed(1, 11, 1);
  // 0x10000 + 1001 = 66537 bytes. The pattern i*7, cut to one byte, makes a lost or reordered
  // piece show up in the final comparison.
  Bytes image(0x10000 + 1001);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  std::size_t offset = 0;
  // Three transfers of 65536, 1000 and 1 bytes, which together make up the whole image.
  for (std::size_t piece : {std::size_t{0x10000}, std::size_t{1000}, std::size_t{1}}) {
    int sent = 0;
    ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x02, image.data() + offset, static_cast<int>(piece), &sent, 2000), 0);
    EXPECT_EQ(sent, static_cast<int>(piece));
    offset += piece;
  }
  // The pad may receive bulk bytes after the transfer returns, so the test waits for all of them
  // before comparing.
  EXPECT_TRUE(pad->waitForBulkBytes(image.size(), 5s));
  EXPECT_EQ(pad->bulkBytes(), image);
}

// --- Kernel driver, unplugging, hot-plug ---------------------------------------------------

TEST_F(UsbTest, KernelDriverIsDetachedBeforeTheClaim) {
  UsbPadOptions o;
  o.kernelDriver = "usbhid";
  // This pad sits at the default place 1:11 with usbhid bound to interface 0.
  bus_.addPad(SimPad::create("STU-540"), o);
  plug("STU-430", 1, 12);
  Handle h = open(ctx.get(), 1, 11);
  ASSERT_TRUE(h);
  EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 1);
  // While a kernel driver holds the interface, claiming it fails with BUSY and report requests
  // fail with IO.
  EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_ERROR_BUSY);
  Bytes reply;
  EXPECT_EQ(getFeature(h.get(), 0x03, reply), LIBUSB_ERROR_IO) << "the driver holds the interface";
  EXPECT_EQ(libusb_detach_kernel_driver(h.get(), 0), 0);
  // Detaching clears the driver name the bus records; attaching after the release restores it.
  EXPECT_EQ(bus_.kernelDriver(1, 11), "");
  EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 0);
  EXPECT_EQ(libusb_claim_interface(h.get(), 0), 0);
  EXPECT_EQ(getFeature(h.get(), 0x03, reply), 5);
  EXPECT_EQ(libusb_kernel_driver_active(h.get(), 0), 0) << "claimed by usbfs is no kernel driver";
  // The pad has only interfaces 0 and 1.
  EXPECT_EQ(libusb_claim_interface(h.get(), 2), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_release_interface(h.get(), 0), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(h.get(), 0), 0);
  EXPECT_EQ(bus_.kernelDriver(1, 11), "usbhid");

  Handle other = open(ctx.get(), 1, 12);
  ASSERT_TRUE(other);
  // A pad added without a kernel driver has none active, and detaching one gives NOT_FOUND.
  EXPECT_EQ(libusb_kernel_driver_active(other.get(), 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(other.get(), 0), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(UsbTest, UnplugEndsAReadInFlightAndEverythingAfter) {
  auto pad = plug("STU-540");
  Handle h = openClaimed();
  std::array<unsigned char, 64> buf{};
  int done = 0;
  Transfer t(libusb_alloc_transfer(0));
  // With a 10 s timeout, a completion within the 5 s wait below can only come from the unplug.
  libusb_fill_interrupt_transfer(t.get(), h.get(), 0x81, buf.data(), 64, markDone, &done, 10000);
  ASSERT_EQ(libusb_submit_transfer(t.get()), 0);
  EXPECT_FALSE(handleEventsUntil(ctx.get(), done, 50ms));

  bus_.unplug(1, 11);
  ASSERT_TRUE(handleEventsUntil(ctx.get(), done, 5s));
  EXPECT_EQ(t->status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_FALSE(pad->plugged());

  Bytes reply;
  // The handle stays open, but every request on it now fails with NO_DEVICE.
  EXPECT_EQ(getFeature(h.get(), 0x03, reply), LIBUSB_ERROR_NO_DEVICE);
  int n = 0;
  EXPECT_EQ(libusb_interrupt_transfer(h.get(), 0x81, buf.data(), 64, &n, 100), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_FALSE(bus_.present(1, 11));
  EXPECT_FALSE(listed(ctx.get(), 1, 11)) << "the live context heard of the removal";
  // A new context made after the unplug does not find the device either.
  Context fresh = newContext();
  EXPECT_FALSE(listed(fresh.get(), 1, 11));

  // The place stays reserved while h is open: waitUnused fails after 1 ms, then succeeds once the
  // handle is reset.
  EXPECT_THROW(plug("STU-300"), std::invalid_argument) << "a handle of the old device is still open";
  EXPECT_FALSE(bus_.waitUnused(1, 11, 1ms));
  h.reset();
  ASSERT_TRUE(bus_.waitUnused(1, 11, 5s));
  plug("STU-300");
  Handle h2 = openClaimed();
  ASSERT_TRUE(h2);
  // Report 0x08 from the STU-300 is 12 bytes, against the STU-540's 17.
  EXPECT_EQ(getFeature(h2.get(), 0x08, reply), 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&reply[1])), "STU-300");
}

TEST_F(UsbTest, PadAppearsAfterScans) {
  UsbPadOptions o;
  // The pad stays absent through one scan and is plugged in during the next.
  o.appear = Appearance::afterScans(1);
  auto pad = SimPad::create("STU-430");
  const unsigned before = bus_.scans();
  bus_.addPad(pad, o);
  EXPECT_FALSE(bus_.present(1, 11));
  Context first = newContext();
  // Creating a context runs exactly one scan.
  EXPECT_EQ(bus_.scans(), before + 1);
  EXPECT_FALSE(listed(first.get(), 1, 11));
  EXPECT_FALSE(bus_.present(1, 11));
  Context second = newContext();
  EXPECT_TRUE(bus_.present(1, 11)) << "plugged in during the second scan";
  EXPECT_TRUE(listed(second.get(), 1, 11));
  EXPECT_TRUE(listed(first.get(), 1, 11)) << "a live context learns of it by hot-plug";
}

TEST_F(UsbTest, PadAppearsWhileAContextLivesOnTriggerAndAfterADelay) {
  UsbPadOptions later;
  // This pad appears only when bus_.trigger() is called.
  later.appear = Appearance::onTrigger();
  bus_.addPad(SimPad::create("STU-520"), later);
  UsbPadOptions delayed;
  delayed.address = 12;
  // The pad at 1:12 appears by itself after 20 ms, and waitPresent allows up to 10 s for that.
  delayed.appear = Appearance::afterDelay(20ms);
  bus_.addPad(SimPad::create("STU-530"), delayed);
  EXPECT_FALSE(listed(ctx.get(), 1, 11));
  EXPECT_TRUE(bus_.waitPresent(1, 12, 10s));
  EXPECT_TRUE(listed(ctx.get(), 1, 12));
  EXPECT_FALSE(bus_.present(1, 11));
  bus_.trigger();
  EXPECT_TRUE(bus_.present(1, 11));
  // Bus 3 did not exist before this call.
  plug("STU-300", 3, 2);
  EXPECT_TRUE(listed(ctx.get(), 1, 11));
  EXPECT_TRUE(listed(ctx.get(), 3, 2)) << "a new bus appears with its pad";
}

TEST_F(UsbTest, TwoHandlesShareTheDeviceButNotTheClaim) {
  auto pad = plug("STU-540");
  // A second context opens the same device while ctx's handle holds interface 0.
  Context other = newContext();
  Handle a = openClaimed();
  Handle b = open(other.get(), 1, 11);
  ASSERT_TRUE(b);
  EXPECT_EQ(libusb_claim_interface(b.get(), 0), LIBUSB_ERROR_BUSY);
  Bytes reply;
  // Report requests from b fail with IO while a holds the claim, but device-level descriptor
  // requests still work.
  EXPECT_EQ(getFeature(b.get(), 0x0A, reply), LIBUSB_ERROR_IO) << "interface 0 is the other handle's";
  unsigned char d[18];
  EXPECT_EQ(libusb_get_descriptor(b.get(), LIBUSB_DT_DEVICE, 0, d, 18), 18) << "device requests are free";
  pad->pushInput({0x01, 0x80});
  int n = 0;
  std::array<unsigned char, 64> buf{};
  // b's read fails without taking report 0x80, which a then reads.
  EXPECT_EQ(libusb_interrupt_transfer(b.get(), 0x81, buf.data(), 64, &n, 100), LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_interrupt_transfer(a.get(), 0x81, buf.data(), 64, &n, 1000), 0);
  EXPECT_EQ(buf[1], 0x80);

  // Released, the interface goes to whoever uses it next, claimed or not.
  EXPECT_EQ(libusb_release_interface(a.get(), 0), 0);
  // Once a has released it, b's GET_REPORT works without a claim and takes the interface, so a's
  // new claim is BUSY.
  EXPECT_EQ(getFeature(b.get(), 0x0A, reply), 5);
  EXPECT_EQ(libusb_claim_interface(a.get(), 0), LIBUSB_ERROR_BUSY) << "b holds it now";
}

}  // namespace

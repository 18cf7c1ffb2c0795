/*
 * Emulates a Linux USB bus on top of umockdev so that SimPad models show up as usbfs devices. Each
 * UsbPad answers its node's ioctls by holding URBs per client, completing them from the model and
 * signalling readiness through a FIFO node that libusb polls. Other devices are static testbed
 * records with no handler. Impl owns the testbed, the pads keyed by bus and address, and two
 * threads, a scan server and a timer, which plug in pads whose appearance is due. A pad moves from
 * Pending through Shown to Gone, and the model's unplug reaches Impl::withdraw through the
 * listener callback; where both locks are held, the bus lock is taken before a pad's lock.
 */
#include "SimUsbBus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace simpad {
namespace {

// The emulation's preload serialises path look-ups around the real open(): a blocking open
// of a FIFO through it would stall every other thread's open. Raw system calls avoid that.
int rawOpen(const std::string& path, int flags, mode_t mode = 0) {
  // Every open gets O_CLOEXEC added; mode only matters when flags include O_CREAT, as in
  // stopThreads. Like open(), it returns -1 with errno set on failure.
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, mode));
}

// For fds made by rawOpen: the preload never saw them, so they are closed past it too.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The self-check keeps a self-move from closing the very fd it would then keep.
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes the held fd, if any, before taking the new one; reset() with no argument just closes
  // and leaves -1.
  void reset(int fd = -1) {
    if (fd_ >= 0) syscall(SYS_close, fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// One reference to a GObject of the emulation.
template <typename T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* adopted) : p_(adopted) {}
  // share() adds a reference for an object the caller keeps, while the explicit constructor adopts
  // a reference already owned. A null pointer gives an empty GRef without calling g_object_ref.
  static GRef share(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  ~GRef() { reset(); }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      // The current reference is dropped before taking the other's, so a move never leaks one.
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

using DataRef = GRef<UMockdevIoctlData>;

// Copies a GLib-allocated string and frees it with g_free; a null pointer gives an empty string.
std::string takeGString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Zero-padded decimal of at least three digits: 5 gives "005", 42 gives "042". The 0xFFF mask caps
// the value at 4095, so four digits and the terminator always fit the buffer.
std::string threeDigits(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%03u", v & 0xFFFu);
  return b;
}

// Uppercase hex, two digits per byte, no separators: {0x1A, 0x05} gives "1A05"; empty input gives
// an empty string.
std::string hexString(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 15]);
  }
  return s;
}

// Low and high byte of a 16-bit value for the little-endian fields of descriptors: 0x1234 gives
// 0x34 and 0x12.
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }

// --- Descriptors ---------------------------------------------------------------------------

constexpr std::uint8_t kInterruptIn = 0x81;
// kInterruptIn and kBulkOut are the only endpoints besides 0 that submit and control accept, and
// configDescriptor declares exactly these two.
constexpr std::uint8_t kBulkOut = 0x02;
// reap pads each input report up to this size, or to the URB's length when that is smaller.
constexpr std::size_t kInterruptPacket = 64;

// Fixed descriptors of each root hub, written into the hub's testbed record and served through bus
// 1's descriptors FIFO on every scan.
Bytes hubDescriptors() {
  return {18,   0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 64, 0x6B, 0x1D, 0x02, 0x00, 0x06, 0x05, 3, 2, 1, 1,
          9,    0x02, 25,   0,    1,    1,    0,    0xE0, 0,
          9,    0x04, 0,    0,    1,    0x09, 0,    0,    0,
          7,    0x05, 0x81, 0x03, 4,    0,    12};
}

// Vendor-defined report descriptor naming every report of the pad with its size, so that a
// host reading it sees a plausible HID pad.
Bytes padReportDescriptor() {
  // Pairs of report id and report size in bytes; their order here is the order of the items in the
  // descriptor.
  static const std::pair<std::uint8_t, std::uint8_t> inputs[] = {
      {0x01, 6}, {0x10, 16}, {0x30, 8}, {0x31, 20}, {0x33, 16}, {0x34, 10}};
  static const std::pair<std::uint8_t, std::uint8_t> features[] = {
      {0x03, 4},  {0x04, 1},  {0x08, 16}, {0x09, 16}, {0x0A, 4},   {0x0B, 10}, {0x13, 16},
      {0x14, 16}, {0x15, 4},  {0x16, 1},  {0x1A, 16}, {0x1B, 2},   {0x20, 1},  {0x21, 1},
      {0x22, 4},  {0x25, 1},  {0x26, 255}, {0x27, 1}, {0x28, 3},   {0x29, 2},  {0x2A, 8},
      {0x2B, 2},  {0x32, 1},  {0x40, 63}, {0x50, 7}};
  // Opening bytes of the descriptor; the closing 0xC0 is pushed once every report has been added.
  Bytes d{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  // Appends the same fixed item sequence for every report, varying only in the id (written twice),
  // the byte count and the final tag: 0x81 for the input reports, 0xB1 for the feature reports.
  auto item = [&d](std::uint8_t id, std::uint8_t count, std::uint8_t tag) {
    d.insert(d.end(), {0x85, id, 0x09, id, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, count, tag, 0x02});
  };
  for (auto [id, n] : inputs) item(id, n, 0x81);
  for (auto [id, n] : features) item(id, n, 0xB1);
  d.push_back(0xC0);
  return d;
}

// The variable parts of a device's descriptors, used for pads and other devices alike. Only
// interfaceClass 3 gets a HID descriptor, and only bulkInterface adds the second interface with
// its bulk OUT endpoint.
struct Shape {
  std::uint16_t vendorId = kPadVendorId;
  std::uint16_t productId = 0;
  std::uint8_t deviceClass = 0;
  std::uint8_t interfaceClass = 3;
  bool bulkInterface = true;
  std::uint16_t reportDescriptorLength = 0;
};

// Eighteen-byte device descriptor; the ids go in little-endian through lo and hi, so product
// 0x0100 is stored as 0x00, 0x01.
Bytes deviceDescriptor(const Shape& s) {
  return {18, 0x01, 0x00, 0x02, s.deviceClass, 0x00, 0x00, 64, lo(s.vendorId), hi(s.vendorId),
          lo(s.productId), hi(s.productId), 0x00, 0x01, 0, 1, 0, 1};
}

// The last two bytes carry the report descriptor's length, little-endian: 400 bytes gives 0x90,
// 0x01.
Bytes hidDescriptor(std::uint16_t reportLength) {
  return {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, lo(reportLength), hi(reportLength)};
}

// Appends configuration, interface, optional HID and endpoint descriptors in order, then writes
// the total length into bytes 2 and 3 once it is known. With the HID descriptor and the bulk
// interface that is 9 + 9 + 9 + 7 + 9 + 7 = 50, giving 50 and 0; with neither it is 9 + 9 + 7 =
// 25.
Bytes configDescriptor(const Shape& s) {
  // The interface count must agree with the interfaces appended below: two with the bulk
  // interface, one without.
  Bytes c{9, 0x02, 0, 0, static_cast<std::uint8_t>(s.bulkInterface ? 2 : 1), 1, 0, 0x80, 50};
  c.insert(c.end(), {9, 0x04, 0, 0, 1, s.interfaceClass, 0, 0, 0});
  if (s.interfaceClass == 3) {
    const Bytes h = hidDescriptor(s.reportDescriptorLength);
    c.insert(c.end(), h.begin(), h.end());
  }
  c.insert(c.end(), {7, 0x05, kInterruptIn, 0x03, 64, 0, 5});
  if (s.bulkInterface) {
    c.insert(c.end(), {9, 0x04, 1, 0, 1, 0xFF, 0, 0, 0});
    c.insert(c.end(), {7, 0x05, kBulkOut, 0x02, 64, 0, 0});
  }
  c[2] = lo(static_cast<unsigned>(c.size()));
  c[3] = hi(static_cast<unsigned>(c.size()));
  return c;
}

// Each character is widened to two bytes with a zero high byte, so only ASCII text comes out as
// written; the length byte is 2 plus 2 per character, 12 for a five-letter name.
Bytes stringDescriptor(const std::string& text) {
  Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  for (char ch : text) d.insert(d.end(), {static_cast<std::uint8_t>(ch), 0});
  return d;
}

// Sysfs path of a bus's root hub, without the /sys prefix; bus 2 gives .../usb2.
std::string hubPath(std::uint8_t bus) { return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus); }

// Device path below its hub: bus 1, address 5 gives .../usb1/1-5.
std::string devicePath(std::uint8_t bus, std::uint8_t address) {
  return hubPath(bus) + "/" + std::to_string(bus) + "-" + std::to_string(address);
}

// One device as the emulation's add_from_string wants it. The pads' nodes are made by the bus
// itself (see UsbPad::makeNode), so for them withNode is false.
std::string deviceRecord(const std::string& path, std::uint8_t bus, std::uint8_t address, std::uint16_t vendorId,
                         std::uint16_t productId, const std::string& product, unsigned speed,
                         const Bytes& descriptors, bool withNode) {
  // Scratch buffer for the formatted id lines; each result is appended to the record before the
  // next snprintf reuses it.
  char ids[64];
  std::string r = "P: " + path + "\n";
  const std::string bbb = threeDigits(bus), aaa = threeDigits(address);
  // With withNode the testbed makes the node file itself; pads pass false because makeNode puts a
  // FIFO at that path.
  if (withNode) r += "N: bus/usb/" + bbb + "/" + aaa + "\n";
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  r += "E: DEVNAME=/dev/bus/usb/" + bbb + "/" + aaa + "\n";
  r += "E: BUSNUM=" + bbb + "\nE: DEVNUM=" + aaa + "\n";
  std::snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/100\n", vendorId, productId);
  r += ids;
  std::snprintf(ids, sizeof ids, "E: ID_VENDOR_ID=%04x\nE: ID_MODEL_ID=%04x\n", vendorId, productId);
  r += ids;
  // The minor number counts 128 per bus: bus 1, address 2 gives 1; bus 2, address 3 gives 130.
  r += "E: MAJOR=189\nE: MINOR=" + std::to_string((bus - 1) * 128 + address - 1) + "\n";
  r += "A: busnum=" + std::to_string(bus) + "\\n\n";
  r += "A: devnum=" + std::to_string(address) + "\\n\n";
  r += "A: bConfigurationValue=1\\n\n";
  r += "A: speed=" + std::to_string(speed) + "\\n\n";
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", vendorId, productId);
  r += ids;
  if (!product.empty()) r += "A: product=" + product + "\\n\n";
  // The whole descriptor set, device descriptor first, goes in as one hex string.
  r += "H: descriptors=" + hexString(descriptors) + "\n";
  return r;
}

// A rejected record throws std::runtime_error carrying the emulation's message, after the GError
// has been freed.
void addToTestbed(UMockdevTestbed* testbed, const std::string& record) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot add a device to the USB emulation: " + message);
  }
}

}  // namespace

// --- One emulated pad ------------------------------------------------------------------------

class UsbPad;

// The ioctl handler's way to its pad. The handler may still be called after the pad is gone
// (the emulation keeps it while a client is connected), so the pad is reached only through
// this gate, under its lock.
struct Gate {
  // Held for the whole of each handler call, so clearing pad in ~UsbPad waits for any call in
  // progress, and every later call finds null.
  std::mutex mutex;
  UsbPad* pad = nullptr;  // guarded by mutex
};

// Lets a UsbPad hand its withdrawal back to the bus without depending on the bus's type;
// SimUsbBus::Impl is its one implementation.
class BusCore {
 public:
  virtual ~BusCore() = default;
  // The pad's link has gone (SimPad::unplug): take it off the testbed.
  virtual void withdraw(UsbPad& pad) = 0;
};

class UsbPad final : public SimPadListener {
 public:
  // Pending until showLocked, Shown while in the testbed, Gone after withdraw. A Gone pad is never
  // shown again, and its place is reused only once no client holds it open.
  enum class State { Pending, Shown, Gone };

  // Every descriptor is fixed here from the options, falling back to the default report
  // descriptor, the pad vendor id and the model's product id; the node and the handler are made
  // later by showLocked.
  UsbPad(BusCore& bus, std::shared_ptr<SimPad> pad, UsbPadOptions options, std::string nodeFile)
      : bus_(bus), pad_(std::move(pad)), options_(std::move(options)), nodeFile_(std::move(nodeFile)) {
    reportDescriptor_ = options_.reportDescriptor ? *options_.reportDescriptor : padReportDescriptor();
    Shape s;
    s.vendorId = options_.vendorId.value_or(kPadVendorId);
    s.productId = options_.productId.value_or(pad_->profile().productId);
    s.deviceClass = options_.deviceClass;
    s.interfaceClass = options_.interfaceClass;
    s.bulkInterface = options_.bulkInterface;
    // The HID descriptor announces this length, so it is taken from the report descriptor actually
    // served.
    s.reportDescriptorLength = static_cast<std::uint16_t>(reportDescriptor_.size());
    shape_ = s;
    device_ = deviceDescriptor(s);
    config_ = configDescriptor(s);
    // driver_ is the kernel driver bound now; boundDriver_ keeps the last non-empty one, so that
    // USBDEVFS_CONNECT can bind it again after a disconnect.
    driver_ = options_.kernelDriver;
    boundDriver_ = options_.kernelDriver;
    gate_ = std::make_shared<Gate>();
    // Registered only after every field above is set, so a callback finds the object complete.
    pad_->addListener(this);
  }

  // The order matters: the model is detached first, then the gate is cleared so ioctls still
  // arriving from the emulation fail with ENODEV, and only then are the clients and their held
  // URBs dropped.
  ~UsbPad() override {
    pad_->removeListener(this);
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->pad = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.clear();
  }

  const UsbPadOptions& options() const { return options_; }
  const std::shared_ptr<SimPad>& pad() const { return pad_; }
  std::uint8_t bus() const { return options_.bus; }
  std::uint8_t address() const { return options_.address; }
  std::string nodePath() const { return SimUsbBus::nodePath(bus(), address()); }
  const std::string& nodeFile() const { return nodeFile_; }

  // Device descriptor followed by the configuration descriptor, the form showLocked writes into
  // the testbed record.
  Bytes descriptors() const {
    Bytes d = device_;
    d.insert(d.end(), config_.begin(), config_.end());
    return d;
  }
  const Shape& shape() const { return shape_; }

  // The node is a FIFO kept "not writable" while no URB is complete: libusb polls usbfs nodes
  // for POLLOUT, and a plain file would always be ready and make idle reads spin. One byte in
  // a one-page pipe fills it; draining it makes the node ready.
  void makeNode() {
    // Directory part of the node file, created with its parents in case this bus's directory does
    // not exist yet.
    const std::string dir = nodeFile_.substr(0, nodeFile_.rfind('/'));
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + dir);
    ::unlink(nodeFile_.c_str());
    if (::mkfifo(nodeFile_.c_str(), 0666) != 0) throw std::runtime_error("cannot create " + nodeFile_);
    // O_RDWR with O_NONBLOCK opens the FIFO without waiting for another end, and this single fd
    // both fills and drains it.
    UniqueFd fd(rawOpen(nodeFile_, O_RDWR | O_NONBLOCK));
    if (fd.get() < 0) throw std::runtime_error("cannot open " + nodeFile_);
    if (fcntl(fd.get(), F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("cannot size the pipe of " + nodeFile_);
    std::lock_guard<std::mutex> lock(mutex_);
    fifo_ = std::move(fd);
    // ready_ is set first so that setReadyLocked(false) is no no-op and writes the byte that marks
    // the node not ready.
    ready_ = true;
    setReadyLocked(false);
  }

  // Each signal connection gets its own heap copy of the gate pointer, freed by the closure's
  // destroy notifier, so the gate lives as long as the emulation keeps the handler, even past this
  // pad.
  GRef<UMockdevIoctlBase> makeHandler() {
    GRef<UMockdevIoctlBase> handler(umockdev_ioctl_base_new());
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->pad = this;
    }
    g_signal_connect_data(handler.get(), "handle-ioctl", G_CALLBACK(&UsbPad::onIoctl),
                          new std::shared_ptr<Gate>(gate_),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Gate>*>(data); },
                          GConnectFlags(0));
    return handler;
  }

  // Guarded by the bus's lock.
  State state = State::Pending;
  // Set by addPad to the scan count at that time plus the scans asked for; showDueLocked shows the
  // pad once scans_ exceeds it.
  unsigned showAfterScans = 0;
  // Deadline of an AfterDelay pad, read by runTimer and showDueLocked.
  std::chrono::steady_clock::time_point showAt{};

  // Disconnected clients are purged first, so an fd already closed does not count as open.
  bool hasOpenClients() {
    std::lock_guard<std::mutex> lock(mutex_);
    purgeLocked();
    return !clients_.empty();
  }

  // Each pass purges and rechecks, waiting at most 10 ms or until the deadline, whichever is
  // sooner.
  bool waitNoClients(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      purgeLocked();
      if (clients_.empty()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Woken by the client's "connected" notification where the emulation sends one; the
      // slice covers versions that do not.
      clientsChanged_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
  }

  // An empty driver unbinds the kernel driver but keeps boundDriver_, so a later USBDEVFS_CONNECT
  // binds the previous name again.
  void setKernelDriver(std::string driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    driver_ = driver;
    if (!driver.empty()) boundDriver_ = std::move(driver);
  }

  std::string kernelDriver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return driver_;
  }

  // Count of reaps that found nothing to return; the bus sums it over all its pads.
  unsigned long emptyReaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return emptyReaps_;
  }

  // New input can make a waiting interrupt URB reapable, so the node's readiness is recomputed.
  void inputQueued() override {
    std::lock_guard<std::mutex> lock(mutex_);
    updateReadinessLocked();
  }

  // Marks the pad unplugged, which makes every held URB reapable with ENODEV, then asks the bus to
  // withdraw it with this pad's lock already released, since withdraw takes the bus lock.
  void unplugged() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unplugged_ = true;
      updateReadinessLocked();
    }
    bus_.withdraw(*this);
  }

 private:
  // An URB held between its submission and its reaping, with the client memory it maps.
  class Urb {
   public:
    // Holds references to the URB struct and its buffer as mapped from the client's memory; both
    // stay valid while this Urb lives.
    explicit Urb(DataRef urb, DataRef buffer) : urb_(std::move(urb)), buffer_(std::move(buffer)) {}
    // The resolved data is the client's usbdevfs_urb, so writes through it are what the client
    // reads after reaping.
    usbdevfs_urb& urb() const { return *reinterpret_cast<usbdevfs_urb*>(urb_->data); }
    std::uint8_t* buffer() const { return buffer_ ? buffer_->data : nullptr; }
    std::size_t length() const { return buffer_ ? static_cast<std::size_t>(buffer_->data_len) : 0; }
    UMockdevIoctlData* data() const { return urb_.get(); }
    unsigned long clientAddress() const { return urb_->client_addr; }
    // Writes status and length into the client's URB; a failed URB gets a negative errno, such as
    // -EPIPE for a stall, and length 0.
    void finish(int status, std::size_t actual) const {
      urb().status = status;
      urb().actual_length = static_cast<int>(actual);
    }

   private:
    DataRef urb_;
    DataRef buffer_;
  };

  struct Client {
    GRef<UMockdevIoctlClient> handle;
    std::deque<Urb> done;     // complete, waiting to be reaped
    std::deque<Urb> reading;  // interrupt IN, waiting for an input report
    std::deque<Urb> silent;   // requests the pad does not answer; end when discarded
  };

  using Result = std::pair<long, int>;  // ioctl result and errno
  // Results in the form the ioctl completes with: return value and errno, errno 0 on success;
  // USBDEVFS_CONNECT also returns {1, 0}.
  static constexpr Result ok() { return {0, 0}; }
  static constexpr Result fail(int err) { return {-1, err}; }

  // Runs on the emulation's thread. The pad is reached only under the gate lock, and once it is
  // gone every request fails with ENODEV; each call is completed here, and TRUE tells the
  // emulation it has been handled.
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Gate& gate = **static_cast<std::shared_ptr<Gate>*>(data);
    Result r = fail(ENODEV);
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      if (gate.pad) {
        try {
          r = gate.pad->handle(client);
        } catch (...) {
          r = fail(EIO);  // nothing may escape into the emulation's main loop
        }
      }
    }
    umockdev_ioctl_client_complete(client, r.first, r.second);
    return TRUE;
  }

  // Finds or creates the client's record; a new one takes its own reference to the client and
  // watches its connected state, so waitNoClients wakes when the client closes its fd.
  Client& clientLocked(UMockdevIoctlClient* handle) {
    auto it = clients_.find(handle);
    if (it == clients_.end()) {
      it = clients_.emplace(handle, Client{}).first;
      it->second.handle = GRef<UMockdevIoctlClient>::share(handle);
      g_signal_connect_data(handle, "notify::connected", G_CALLBACK(&UsbPad::onClientNotify),
                            new std::shared_ptr<Gate>(gate_),
                            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Gate>*>(data); },
                            GConnectFlags(0));
    }
    return it->second;
  }

  // Takes the gate lock before the pad lock, as onIoctl does, and only wakes waiters; the purge
  // itself is left to them.
  static void onClientNotify(GObject*, GParamSpec*, gpointer data) {
    Gate& gate = **static_cast<std::shared_ptr<Gate>*>(data);
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (!gate.pad) return;
    std::lock_guard<std::mutex> padLock(gate.pad->mutex_);
    gate.pad->clientsChanged_.notify_all();
  }

  // Closed fds leave their client disconnected; their URBs and claims go with them.
  void purgeLocked() {
    // Each disconnected client gives up its interface claims and is erased together with every URB
    // it still had queued.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (umockdev_ioctl_client_get_connected(it->second.handle.get())) {
        ++it;
        continue;
      }
      for (auto& owner : claims_) {
        if (owner == it->first) owner = nullptr;
      }
      it = clients_.erase(it);
    }
  }

  // Moves the FIFO between its two states by one byte: reading empties it (ready), writing fills
  // it (not ready). Nothing happens when already in that state or before makeNode, and ready_
  // changes only if the byte actually moved.
  void setReadyLocked(bool ready) {
    if (ready == ready_ || fifo_.get() < 0) return;
    std::uint8_t byte = 0;
    const ssize_t n = ready ? ::read(fifo_.get(), &byte, 1) : ::write(fifo_.get(), &byte, 1);
    if (n == 1) ready_ = ready;
  }

  // Ready when some client's reap would return an URB: one is complete, an interrupt URB waits
  // while input is pending, or, after unplug, any held reading or silent URB, which reap then ends
  // with ENODEV.
  void updateReadinessLocked() {
    purgeLocked();
    const bool input = pad_->hasInput();
    bool ready = false;
    for (const auto& [handle, c] : clients_) {
      if (!c.done.empty() || (!c.reading.empty() && (input || unplugged_)) || (unplugged_ && !c.silent.empty())) {
        ready = true;
      }
    }
    setReadyLocked(ready);
  }

  // Dispatches one usbfs ioctl. URB requests come before the unplug check so they keep their own
  // errors and reaps can still drain held URBs; after unplug every other request fails with
  // ENODEV, and unknown requests get ENOTTY. Readiness is recomputed after each request because
  // submit, reap and discard change the queues.
  Result handle(UMockdevIoctlClient* handle) {
    const auto request = static_cast<std::uint32_t>(umockdev_ioctl_client_get_request(handle));
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(handle);
    std::lock_guard<std::mutex> lock(mutex_);
    purgeLocked();
    Client& c = clientLocked(handle);
    Result r = fail(ENOTTY);
    if (request == static_cast<std::uint32_t>(USBDEVFS_SUBMITURB)) {
      r = submit(c, arg);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_REAPURBNDELAY) ||
               request == static_cast<std::uint32_t>(USBDEVFS_REAPURB)) {
      r = reap(c, arg);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_DISCARDURB)) {
      r = discard(c, arg);
    } else if (unplugged_) {
      r = fail(ENODEV);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_GET_CAPABILITIES)) {
      const std::uint32_t caps =
          USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      r = writeArg(arg, &caps, sizeof caps);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_CLAIMINTERFACE)) {
      r = claim(handle, readArg<unsigned>(arg));
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_RELEASEINTERFACE)) {
      r = release(handle, readArg<unsigned>(arg));
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_GETDRIVER)) {
      r = getDriver(arg);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_IOCTL)) {
      r = driverControl(arg);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_DISCONNECT_CLAIM)) {
      r = disconnectClaim(handle, arg);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_CONNECTINFO)) {
      // Only devnum is filled in; the other fields stay zero.
      usbdevfs_connectinfo info{};
      info.devnum = address();
      r = writeArg(arg, &info, sizeof info);
    } else if (request == static_cast<std::uint32_t>(USBDEVFS_SETCONFIGURATION) ||
               request == static_cast<std::uint32_t>(USBDEVFS_SETINTERFACE) ||
               request == static_cast<std::uint32_t>(USBDEVFS_RESET) ||
               request == static_cast<std::uint32_t>(USBDEVFS_CLEAR_HALT) ||
               request == static_cast<std::uint32_t>(USBDEVFS_RESETEP)) {
      // Accepted without any effect on the pad.
      r = ok();
    }
    updateReadinessLocked();
    return r;
  }

  template <typename T>
  static T readArg(UMockdevIoctlData* arg) {
    GError* error = nullptr;
    DataRef d(umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error));
    g_clear_error(&error);
    T value{};
    if (d) std::memcpy(&value, d->data, sizeof(T));
    return value;
  }

  // Copies size bytes into the client's argument; EFAULT when that memory cannot be resolved.
  static Result writeArg(UMockdevIoctlData* arg, const void* value, std::size_t size) {
    GError* error = nullptr;
    DataRef d(umockdev_ioctl_data_resolve(arg, 0, size, &error));
    g_clear_error(&error);
    if (!d) return fail(EFAULT);
    std::memcpy(d->data, value, size);
    return ok();
  }

  unsigned interfaces() const { return options_.bulkInterface ? 2 : 1; }

  // A repeated claim by the holder succeeds. Another client's claim, or a kernel driver on
  // interface 0, gives EBUSY; interface 1 never has a kernel driver here.
  Result claim(UMockdevIoctlClient* handle, unsigned iface) {
    if (iface >= interfaces()) return fail(ENOENT);
    if (claims_[iface] == handle) return ok();
    if (claims_[iface] || (iface == 0 && !driver_.empty())) return fail(EBUSY);
    claims_[iface] = handle;
    return ok();
  }

  // As usbfs does before a transfer: the interface it goes to must be this client's, and is
  // claimed for it on the fly when free; held by another client or a kernel driver it is busy.
  Result useInterface(UMockdevIoctlClient* handle, unsigned iface) {
    if (iface >= interfaces()) return fail(ENOENT);
    return claim(handle, iface);
  }

  // Only the holder may release; anyone else, including a release of an unclaimed interface, gets
  // EINVAL.
  Result release(UMockdevIoctlClient* handle, unsigned iface) {
    if (iface >= interfaces()) return fail(ENOENT);
    if (claims_[iface] != handle) return fail(EINVAL);
    claims_[iface] = nullptr;
    return ok();
  }

  // Reports "usbfs" for an interface some client has claimed, else the kernel driver of interface
  // 0; ENODATA when neither applies, as for unclaimed interface 1 or an out-of-range number.
  Result getDriver(UMockdevIoctlData* arg) {
    GError* error = nullptr;
    DataRef d(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error));
    g_clear_error(&error);
    if (!d) return fail(EFAULT);
    auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    std::string name;
    if (g->interface < interfaces()) {
      if (claims_[g->interface]) {
        name = "usbfs";
      } else if (g->interface == 0) {
        name = driver_;
      }
    }
    if (name.empty()) return fail(ENODATA);
    // snprintf cuts a long name to the size of the driver field and always terminates it.
    std::snprintf(g->driver, sizeof g->driver, "%s", name.c_str());
    return ok();
  }

  // Handles the two driver commands passed through USBDEVFS_IOCTL; ifno must name an existing
  // interface or the call gets EINVAL, and any other command gets ENOTTY.
  Result driverControl(UMockdevIoctlData* arg) {
    const auto command = readArg<usbdevfs_ioctl>(arg);
    if (command.ifno < 0 || static_cast<unsigned>(command.ifno) >= interfaces()) return fail(EINVAL);
    const unsigned iface = static_cast<unsigned>(command.ifno);
    if (static_cast<std::uint32_t>(command.ioctl_code) == static_cast<std::uint32_t>(USBDEVFS_DISCONNECT)) {
      // Only interface 0 ever has a kernel driver; disconnecting when none is bound gives ENODATA.
      if (iface != 0 || driver_.empty()) return fail(ENODATA);
      driver_.clear();
      return ok();
    }
    if (static_cast<std::uint32_t>(command.ioctl_code) == static_cast<std::uint32_t>(USBDEVFS_CONNECT)) {
      // As the kernel: 1 when a driver was bound, 0 when none would take the interface.
      if (claims_[iface] || iface != 0 || boundDriver_.empty()) return ok();
      if (!driver_.empty()) return fail(EBUSY);
      driver_ = boundDriver_;
      return {1, 0};
    }
    return fail(ENOTTY);
  }

  // Detaches the kernel driver of interface 0 and claims in one call. IF_DRIVER detaches only a
  // driver of the given name, EXCEPT_DRIVER only one of another name; other interfaces go straight
  // to claim.
  Result disconnectClaim(UMockdevIoctlClient* handle, UMockdevIoctlData* arg) {
    const auto dc = readArg<usbdevfs_disconnect_claim>(arg);
    if (dc.interface >= interfaces()) return fail(ENOENT);
    if (dc.interface == 0 && !driver_.empty()) {
      // The comparison is bounded by the size of the driver field, so an unterminated name is read
      // no further.
      const bool named = std::strncmp(dc.driver, driver_.c_str(), sizeof dc.driver) == 0;
      if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) return fail(EBUSY);
      if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named) return fail(EBUSY);
      driver_.clear();
    }
    return claim(handle, dc.interface);
  }

  // Resolves the URB struct and, when buffer_length is positive, the buffer it points to, then
  // dispatches on type. Every accepted URB is held: control and bulk ones go to done at once or to
  // silent, interrupt ones to reading until reap finds input.
  Result submit(Client& c, UMockdevIoctlData* arg) {
    if (unplugged_) return fail(ENODEV);
    GError* error = nullptr;
    DataRef urbData(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error));
    g_clear_error(&error);
    if (!urbData) return fail(EFAULT);
    const auto& head = *reinterpret_cast<const usbdevfs_urb*>(urbData->data);
    if (head.buffer_length < 0) return fail(EINVAL);
    DataRef buffer;
    if (head.buffer_length > 0) {
      // The buffer is resolved through the URB's own buffer field, so the mapping follows the
      // pointer the client put there.
      buffer = DataRef(umockdev_ioctl_data_resolve(urbData.get(), offsetof(usbdevfs_urb, buffer),
                                                   static_cast<gsize>(head.buffer_length), &error));
      g_clear_error(&error);
      if (!buffer) return fail(EFAULT);
    }
    Urb urb(std::move(urbData), std::move(buffer));
    // Clears whatever status and length the client left in the struct before any path finishes it.
    urb.finish(0, 0);
    switch (urb.urb().type) {
      case USBDEVFS_URB_TYPE_CONTROL:
        return control(c, std::move(urb));
      case USBDEVFS_URB_TYPE_INTERRUPT: {
        // The interrupt URB only claims interface 0 and waits here; reap fills and completes it.
        if (urb.urb().endpoint != kInterruptIn) return fail(ENOENT);
        const Result use = useInterface(c.handle.get(), 0);
        if (use.first < 0) return use;
        c.reading.push_back(std::move(urb));
        return ok();
      }
      case USBDEVFS_URB_TYPE_BULK:
        return bulk(c, std::move(urb));
      default:
        return fail(EINVAL);
    }
  }

  // Bulk OUT only, on interface 1, which must exist. The model decides the outcome: Silence holds
  // the URB until discard or unplug, Stall ends it with -EPIPE, anything else counts the whole
  // buffer as sent.
  Result bulk(Client& c, Urb urb) {
    if (urb.urb().endpoint != kBulkOut || !options_.bulkInterface) return fail(ENOENT);
    const Result use = useInterface(c.handle.get(), 1);
    if (use.first < 0) return use;
    const Bytes data(urb.buffer(), urb.buffer() + urb.length());
    const Reply reply = pad_->bulk(data);
    if (reply.fault == Fault::Silence) {
      c.silent.push_back(std::move(urb));
      return ok();
    }
    if (reply.fault == Fault::Stall) {
      urb.finish(-EPIPE, 0);
    } else {
      urb.finish(0, data.size());
    }
    c.done.push_back(std::move(urb));
    return ok();
  }

  // Parses the 8-byte SETUP at the start of the buffer, checks the target interface as usbfs
  // would, then answers report requests through the model and standard requests itself; any data
  // follows the SETUP in the same buffer.
  Result control(Client& c, Urb urb) {
    if (urb.urb().endpoint != 0 || urb.length() < 8) return fail(EINVAL);
    std::uint8_t* buf = urb.buffer();
    const Bytes setup(buf, buf + 8);
    const unsigned requestType = setup[0], request = setup[1];
    // Fields are little-endian: A1 01 30 03 00 00 08 00 gives requestType 0xA1, request 1, value
    // 0x0330, index 0, length 8.
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned index = setup[4] | (setup[5] << 8);
    const std::size_t length = setup[6] | (setup[7] << 8);
    // The buffer has at least 8 bytes here, so the subtraction cannot wrap; a 16-byte buffer with
    // length 10 leaves 8 < 10 and fails with EINVAL.
    if (urb.length() - 8 < length) return fail(EINVAL);
    std::uint8_t* data = buf + 8;
    if ((requestType & 0x60) != 0x40) {  // vendor requests are not checked
      std::optional<unsigned> iface;
      // Interface recipient: the low byte of index is the interface number.
      if ((requestType & 0x1F) == 0x01) iface = index & 0xFF;
      // Endpoint recipient: endpoint 0 (index 0 or 0x80) needs no interface; the two known
      // endpoints map to their interfaces and any other fails with ENOENT.
      if ((requestType & 0x1F) == 0x02 && (index & 0x7F) != 0) {
        const unsigned endpoint = index & 0xFF;
        if (endpoint == kInterruptIn) {
          iface = 0;
        } else if (endpoint == kBulkOut && options_.bulkInterface) {
          iface = 1;
        } else {
          return fail(ENOENT);
        }
      }
      if (iface) {
        const Result use = useInterface(c.handle.get(), *iface);
        if (use.first < 0) return use;
      }
    }

    Fault fault = Fault::None;
    std::size_t actual = 0;
    // Copies at most the requested length: a 20-byte reply to an 8-byte request fills 8 bytes and
    // reports 8.
    auto answer = [&](const Bytes& reply) {
      actual = std::min(reply.size(), length);
      std::copy_n(reply.begin(), actual, data);
    };

    // The report id is the low byte of value and must be answered by the model; the SETUP is
    // passed along so the model can record it.
    if (requestType == 0xA1 && request == 0x01 && (value >> 8) == 3 && index == 0) {
      const Reply reply = pad_->get(static_cast<std::uint8_t>(value), length, setup);
      fault = reply.fault;
      if (fault == Fault::None) answer(reply.data);
    } else if (requestType == 0x21 && request == 0x09 && (value >> 8) == 3 && index == 0) {
      // On success the whole requested length counts as sent.
      const Reply reply = pad_->set(Bytes(data, data + length), setup);
      fault = reply.fault;
      if (fault == Fault::None) actual = length;
    } else if (requestType == 0x21 && request == 0x0A && index == 0) {
      // SET_IDLE: nothing to do
    } else if ((requestType == 0x80 || requestType == 0x81) && request == 0x06) {
      // The high byte of value is the descriptor type and the low byte its index; the interface
      // number counts only for requests with requestType 0x81, and a missing descriptor stalls.
      std::optional<Bytes> d = descriptor(value >> 8, value & 0xFF, requestType == 0x81 ? index : 0);
      if (d) {
        answer(*d);
      } else {
        fault = Fault::Stall;
      }
    } else if (requestType == 0x80 && request == 0x00) {
      // GET_STATUS is answered with two zero bytes.
      answer({0, 0});
    } else if (requestType == 0x80 && request == 0x08) {
      // GET_CONFIGURATION answers 1, the configuration the testbed record names.
      answer({1});
    } else if ((requestType == 0x00 && request == 0x09) || (requestType == 0x01 && request == 0x0B) ||
               (requestType <= 0x02 && request == 0x01)) {
      // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE
    } else {
      // Any request not handled above stalls.
      fault = Fault::Stall;
    }

    // Silence holds the URB unanswered until it is discarded or the pad is unplugged.
    if (fault == Fault::Silence) {
      c.silent.push_back(std::move(urb));
      return ok();
    }
    // A stall ends the URB with -EPIPE and no data; otherwise actual is what answer copied, the
    // length for SET_REPORT, or 0.
    urb.finish(fault == Fault::Stall ? -EPIPE : 0, fault == Fault::Stall ? 0 : actual);
    c.done.push_back(std::move(urb));
    return ok();
  }

  // String 0 is the language list and string 1 the model's name; other indices and types are
  // absent. HID and report descriptors exist only for interface 0 of a class-3 interface and only
  // when the options enable them.
  std::optional<Bytes> descriptor(unsigned type, unsigned index, unsigned iface) const {
    const bool hid = shape_.interfaceClass == 3 && iface == 0;
    switch (type) {
      case 0x01:
        return device_;
      case 0x02:
        return config_;
      case 0x03:
        if (index == 0) return Bytes{4, 0x03, 0x09, 0x04};
        if (index == 1) return stringDescriptor(pad_->profile().name);
        return std::nullopt;
      case 0x21:
        if (!hid || !options_.hidDescriptor) return std::nullopt;
        return hidDescriptor(static_cast<std::uint16_t>(reportDescriptor_.size()));
      case 0x22:
        if (!hid || !options_.hidDescriptor) return std::nullopt;
        return reportDescriptor_;
      default:
        return std::nullopt;
    }
  }

  // Held URBs are finished here, on the emulation's thread, so that the client memory they
  // map is only ever touched by that thread.
  Result reap(Client& c, UMockdevIoctlData* arg) {
    // When nothing is complete: after unplug one held URB per reap, reading before silent, ends
    // with -ENODEV; otherwise the oldest interrupt URB takes the next input report, if there is
    // one.
    if (c.done.empty()) {
      if (unplugged_) {
        std::deque<Urb>& from = !c.reading.empty() ? c.reading : c.silent;
        if (!from.empty()) {
          from.front().finish(-ENODEV, 0);
          c.done.push_back(std::move(from.front()));
          from.pop_front();
        }
      } else if (!c.reading.empty()) {
        if (std::optional<Bytes> report = pad_->takeInput()) {
          const Urb& urb = c.reading.front();
          // Pads send whole packets: the report, zero-padded to the endpoint's size.
          const std::size_t n = std::min(urb.length(), kInterruptPacket);
          const std::size_t copied = std::min(n, report->size());
          std::copy_n(report->begin(), copied, urb.buffer());
          std::fill(urb.buffer() + copied, urb.buffer() + n, 0);
          urb.finish(0, n);
          c.done.push_back(std::move(c.reading.front()));
          c.reading.pop_front();
        }
      }
    }
    if (c.done.empty()) {
      // Every fruitless reap is counted; the caller gets EAGAIN while the pad is plugged and
      // ENODEV after.
      ++emptyReaps_;
      return fail(unplugged_ ? ENODEV : EAGAIN);
    }

    GError* error = nullptr;
    // The argument is a pointer-sized slot; set_ptr points it at the reaped URB's own client
    // memory, so the client gets back the pointer it submitted, oldest first.
    DataRef slot(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error));
    g_clear_error(&error);
    if (!slot) return fail(EFAULT);
    if (!umockdev_ioctl_data_set_ptr(slot.get(), 0, c.done.front().data())) return fail(EFAULT);
    c.done.pop_front();
    return ok();
  }

  // The argument holds the client's URB address. Only held reading or silent URBs can be
  // discarded: the first match ends with -ENOENT and moves to done for reaping; an URB already
  // complete, or an unknown address, gives EINVAL.
  Result discard(Client& c, UMockdevIoctlData* arg) {
    unsigned long address = 0;
    // The address is read only when the argument is long enough to hold one; otherwise it stays 0.
    if (arg->data_len >= static_cast<gint>(sizeof address)) std::memcpy(&address, arg->data, sizeof address);
    for (std::deque<Urb>* q : {&c.reading, &c.silent}) {
      for (auto it = q->begin(); it != q->end(); ++it) {
        if (it->clientAddress() != address) continue;
        it->finish(-ENOENT, 0);
        c.done.push_back(std::move(*it));
        q->erase(it);
        return ok();
      }
    }
    return fail(EINVAL);
  }

  BusCore& bus_;
  const std::shared_ptr<SimPad> pad_;
  const UsbPadOptions options_;
  const std::string nodeFile_;
  Shape shape_;
  Bytes device_;
  Bytes config_;
  Bytes reportDescriptor_;
  // Shared with the handler's and the clients' signal closures, which may outlive this pad.
  std::shared_ptr<Gate> gate_;

  std::mutex mutex_;
  std::condition_variable clientsChanged_;
  // Guarded by mutex_:
  std::map<UMockdevIoctlClient*, Client> clients_;
  // Client holding interface 0 and interface 1 respectively; null when free.
  std::array<UMockdevIoctlClient*, 2> claims_{};
  std::string driver_;
  std::string boundDriver_;
  bool unplugged_ = false;
  unsigned long emptyReaps_ = 0;
  // The node FIFO, opened by makeNode and kept for the pad's lifetime.
  UniqueFd fifo_;
  // True while the FIFO is empty, that is while the node polls as writable.
  bool ready_ = false;
};

// --- The bus -------------------------------------------------------------------------------

class SimUsbBus::Impl final : public BusCore {
 public:
  // Adds bus 1's hub, then starts the scan server, whose FIFO replaces that hub's descriptors
  // file, and the timer. On failure the threads started so far are stopped before the testbed is
  // freed.
  Impl() {
    testbed_ = umockdev_testbed_new();
    root_ = takeGString(umockdev_testbed_get_root_dir(testbed_));
    try {
      addHubLocked(1);
      startScanServer();
      timer_ = std::thread([this] { runTimer(); });
    } catch (...) {
      // stopThreads checks joinable, so it copes with threads never started.
      stopThreads();
      g_object_unref(testbed_);
      throw;
    }
  }

  // Threads stop first so nothing shows a pad meanwhile; the pads are moved out under the lock and
  // destroyed after it is released.
  ~Impl() override {
    stopThreads();
    std::map<unsigned, std::unique_ptr<UsbPad>> pads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pads.swap(pads_);
    }
    for (auto& [key, pad] : pads) {
      // Pending pads were never attached, so only Shown and Gone ones are detached.
      if (pad->state != UsbPad::State::Pending) detach(pad->nodePath());
    }
    pads.clear();  // after the handlers are detached, before the testbed goes
    handlers_.clear();
    g_object_unref(testbed_);
  }

  // Validates the place, frees it if the pad there is Gone and unused, builds the new UsbPad
  // outside the lock, then registers it and either shows it now or arranges its later appearance.
  // Returns the node path.
  std::string addPad(std::shared_ptr<SimPad> pad, UsbPadOptions options) {
    if (!pad) throw std::invalid_argument("no pad");
    checkPlace(options.bus, options.address);
    const unsigned key = placeKey(options.bus, options.address);
    std::unique_ptr<UsbPad> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (others_.count(key)) throw std::invalid_argument("USB place taken: " + placeName(options.bus, options.address));
      if (auto it = pads_.find(key); it != pads_.end()) {
        // A pad still Pending or Shown, or Gone but with a client holding it open, keeps its
        // place.
        if (it->second->state != UsbPad::State::Gone || it->second->hasOpenClients()) {
          throw std::invalid_argument("USB place taken: " + placeName(options.bus, options.address));
        }
        old = std::move(it->second);
        pads_.erase(it);
        detach(old->nodePath());
      }
    }
    old.reset();  // outside the bus lock: it waits for the old pad's listeners

    // Copied before options is moved into the UsbPad below.
    const Appearance appear = options.appear;
    const std::string node = nodePath(options.bus, options.address);
    auto usb = std::make_unique<UsbPad>(*this, std::move(pad), std::move(options), root_ + node);
    std::lock_guard<std::mutex> lock(mutex_);
    UsbPad& p = *usb;
    pads_[key] = std::move(usb);
    switch (appear.kind) {
      case Appearance::Kind::Now:
        showLocked(p);
        break;
      case Appearance::Kind::AfterScans:
        // With scans_ at 4 and one scan asked for, showAfterScans is 5: scan 5 still misses the
        // pad and scan 6 plugs it in, because showDueLocked needs scans_ > showAfterScans.
        p.showAfterScans = scans_ + appear.scans;
        if (appear.scans == 0) showLocked(p);
        break;
      case Appearance::Kind::AfterDelay:
        p.showAt = std::chrono::steady_clock::now() + appear.delay;
        // Wakes the timer so it recomputes its deadline with this pad included.
        timerWake_.notify_all();
        break;
      case Appearance::Kind::OnTrigger:
        // An OnTrigger pad stays Pending until trigger().
        break;
    }
    return node;
  }

  // A static device sharing the bus with the pads: its record, node included, enters the testbed
  // at once, it gets no ioctl handler, and its place is never freed again.
  void addOtherDevice(std::uint16_t vendorId, std::uint16_t productId, std::uint8_t bus, std::uint8_t address,
                      std::uint8_t deviceClass) {
    checkPlace(bus, address);
    const unsigned key = placeKey(bus, address);
    std::lock_guard<std::mutex> lock(mutex_);
    if (pads_.count(key) || others_.count(key)) throw std::invalid_argument("USB place taken: " + placeName(bus, address));
    ensureHubLocked(bus);
    Shape s;
    s.vendorId = vendorId;
    s.productId = productId;
    s.deviceClass = deviceClass;
    // A device class of 0 gives the interface class 0xFF; any other class is copied to the
    // interface.
    s.interfaceClass = deviceClass == 0 ? 0xFF : deviceClass;
    s.bulkInterface = false;
    Bytes d = deviceDescriptor(s);
    const Bytes c = configDescriptor(s);
    d.insert(d.end(), c.begin(), c.end());
    addToTestbed(testbed_, deviceRecord(devicePath(bus, address), bus, address, vendorId, productId, "", 12, d, true));
    others_.insert(key);
    changed_.notify_all();
  }

  // The model is taken out under the lock but unplugged after releasing it, because its listener
  // ends in withdraw, which takes the same non-recursive lock.
  void unplug(std::uint8_t bus, std::uint8_t address) {
    std::shared_ptr<SimPad> pad;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pads_.find(placeKey(bus, address));
      if (it == pads_.end()) throw std::invalid_argument("no pad at " + placeName(bus, address));
      pad = it->second->pad();
    }
    pad->unplug();  // the pad's listener withdraws it (see withdraw)
  }

  // Only a Shown pad has a testbed entry to remove; a Pending one simply becomes Gone and is never
  // shown.
  void withdraw(UsbPad& pad) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pad.state == UsbPad::State::Shown) {
      const std::string path = "/sys" + devicePath(pad.bus(), pad.address());
      // Live libusb contexts learn of it from the event, new ones from the missing entry.
      umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
      umockdev_testbed_remove_device(testbed_, path.c_str());
      ::unlink(pad.nodeFile().c_str());  // open handles keep their fd
    }
    pad.state = UsbPad::State::Gone;
    changed_.notify_all();
  }

  // Shows every Pending OnTrigger pad; pads of other kinds and pads already shown are left alone.
  void trigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, pad] : pads_) {
      if (pad->state == UsbPad::State::Pending && pad->options().appear.kind == Appearance::Kind::OnTrigger) {
        showLocked(*pad);
      }
    }
  }

  bool present(std::uint8_t bus, std::uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presentLocked(placeKey(bus, address));
  }

  // Woken by showLocked, withdraw, addOtherDevice and each scan, all of which notify changed_.
  bool waitPresent(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return presentLocked(placeKey(bus, address)); });
  }

  // Only a Shown pad is found; any other place throws invalid_argument.
  void setKernelDriver(std::uint8_t bus, std::uint8_t address, std::string driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    padAtLocked(bus, address).setKernelDriver(std::move(driver));
  }

  std::string kernelDriver(std::uint8_t bus, std::uint8_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return padAtLocked(bus, address).kernelDriver();
  }

  unsigned scans() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scans_;
  }

  bool waitUnused(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds timeout) const {
    UsbPad* pad = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pads_.find(placeKey(bus, address));
      if (it == pads_.end()) return true;
      pad = it->second.get();  // pads leave the map only by addPad or the destructor
    }
    return pad->waitNoClients(timeout);
  }

  // Sums over every pad in the map, Pending and Gone ones included; each pad's lock is taken under
  // the bus lock.
  unsigned long emptyReaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned long n = 0;
    for (const auto& [key, pad] : pads_) n += pad->emptyReaps();
    return n;
  }

  // Each scan notifies changed_, so the predicate is rechecked per scan.
  bool waitScans(unsigned count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return scans_ >= count; });
  }

  const std::string& rootDir() const { return root_; }

 private:
  // Bus in the high byte, address in the low: bus 2, address 5 gives 0x205 (517), which also
  // orders the map by bus, then address.
  static unsigned placeKey(std::uint8_t bus, std::uint8_t address) { return (unsigned{bus} << 8) | address; }
  // Bus 1, address 5 gives "001:005".
  static std::string placeName(std::uint8_t bus, std::uint8_t address) {
    return threeDigits(bus) + ":" + threeDigits(address);
  }
  static void checkPlace(std::uint8_t bus, std::uint8_t address) {
    if (bus < 1 || address < 2 || address > 127) {
      throw std::invalid_argument("invalid USB place " + placeName(bus, address) +
                                  " (bus from 1, address 2..127; address 1 is the root hub)");
    }
  }

  // Other devices are present from the moment they are added; pads only while Shown.
  bool presentLocked(unsigned key) const {
    if (others_.count(key)) return true;
    auto it = pads_.find(key);
    return it != pads_.end() && it->second->state == UsbPad::State::Shown;
  }

  UsbPad& padAtLocked(std::uint8_t bus, std::uint8_t address) {
    auto it = pads_.find(placeKey(bus, address));
    if (it == pads_.end() || it->second->state != UsbPad::State::Shown) {
      throw std::invalid_argument("no pad at " + placeName(bus, address));
    }
    return *it->second;
  }

  // Errors are cleared and ignored.
  void detach(const std::string& node) {
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, node.c_str(), &error);
    g_clear_error(&error);
  }

  // Root hub at address 1, with its node; hubs_ records the bus so ensureHubLocked adds each hub
  // once.
  void addHubLocked(std::uint8_t bus) {
    addToTestbed(testbed_, deviceRecord(hubPath(bus), bus, 1, 0x1D6B, 0x0002, "", 480, hubDescriptors(), true));
    hubs_.insert(bus);
  }

  void ensureHubLocked(std::uint8_t bus) {
    if (!hubs_.count(bus)) addHubLocked(bus);
  }

  // Handler first, then the node, then the device: a client that finds the device can open it.
  void showLocked(UsbPad& pad) {
    ensureHubLocked(pad.bus());
    pad.makeNode();
    GRef<UMockdevIoctlBase> handler = pad.makeHandler();
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, pad.nodePath().c_str(), handler.get(), &error)) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot attach the USB emulation to " + pad.nodePath() + ": " + message);
    }
    // Kept referenced by the bus until its destructor, after the pads are gone.
    handlers_.push_back(std::move(handler));
    const SimPad& model = *pad.pad();
    addToTestbed(testbed_, deviceRecord(devicePath(pad.bus(), pad.address()), pad.bus(), pad.address(),
                                        pad.shape().vendorId, pad.shape().productId, model.profile().name, 12,
                                        pad.descriptors(), false));
    pad.state = UsbPad::State::Shown;
    changed_.notify_all();
  }

  // Shows each Pending pad whose scan count or deadline has passed; called by every scan and by
  // the timer.
  void showDueLocked() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, pad] : pads_) {
      if (pad->state != UsbPad::State::Pending) continue;
      const Appearance& a = pad->options().appear;
      if ((a.kind == Appearance::Kind::AfterScans && scans_ > pad->showAfterScans) ||
          (a.kind == Appearance::Kind::AfterDelay && now >= pad->showAt)) {
        showLocked(*pad);
      }
    }
  }

  // Every new libusb context reads the descriptors of every device once. Bus 1's root hub
  // serves its descriptors from a FIFO, so each such read is a scan that this thread sees
  // before the reader goes on. A pad due at that scan is plugged in then: the scan's own
  // enumeration is already done, but its context's hot-plug monitor hears of the pad before
  // the scan ends, so its first device list has it, and earlier contexts never saw it.
  void startScanServer() {
    // The hub's descriptors file inside the testbed's sysfs, which the FIFO replaces.
    hubFile_ = root_ + "/sys" + hubPath(1) + "/descriptors";
    if (!replaceHubFifo()) throw std::runtime_error("cannot create " + hubFile_);
    scanServer_ = std::thread([this] { runScanServer(); });
  }

  // A new FIFO takes the place of the hub's descriptors in one step, so that a reader
  // always finds one.
  bool replaceHubFifo() {
    // Made beside the root and renamed over the hub's file; rename on one file system swaps the
    // entry in one step.
    const std::string next = root_ + "/.hub-descriptors";
    ::unlink(next.c_str());
    return ::mkfifo(next.c_str(), 0644) == 0 && std::rename(next.c_str(), hubFile_.c_str()) == 0;
  }

  void runScanServer() {
    // SIGPIPE is blocked in this thread only, because writing to a FIFO whose reader has left
    // would otherwise end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const Bytes descriptors = hubDescriptors();
    while (!stopping_) {
      UniqueFd w(rawOpen(hubFile_, O_WRONLY));  // waits for a reader
      if (w.get() < 0) {
        // An interrupted open is retried; any other failure ends the server.
        if (errno == EINTR) continue;
        return;
      }
      // The reader may be the one stopThreads opens only to unblock this loop.
      if (stopping_) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted and acted on under the lock before the reader gets any byte, so a pad due at
        // this scan is in the testbed before the reader goes on.
        ++scans_;
        try {
          showDueLocked();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "simulated USB bus: %s\n", e.what());
        }
        changed_.notify_all();
      }
      // This reader keeps the FIFO it opened; the next scan opens a new one, so the next
      // open here pairs with the next reader only. Renewed before the reader gets its bytes:
      // once it has them it may scan again at once.
      const bool renewed = replaceHubFifo();
      // The pipe keeps the bytes for the reader after the writer has gone (a reader that
      // went away already makes this fail; SIGPIPE is blocked here).
      (void)syscall(SYS_write, w.get(), descriptors.data(), descriptors.size());
      if (!renewed) {
        std::fprintf(stderr, "simulated USB bus: cannot renew %s\n", hubFile_.c_str());
        return;
      }
    }
  }

  // Sleeps until the earliest deadline among Pending AfterDelay pads, or indefinitely when there
  // is none; addPad and stopThreads notify timerWake_. Each wake, spurious ones included, just
  // recomputes and shows what is due.
  void runTimer() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto& [key, pad] : pads_) {
        if (pad->state == UsbPad::State::Pending && pad->options().appear.kind == Appearance::Kind::AfterDelay) {
          next = std::min(next, pad->showAt);
        }
      }
      if (next == std::chrono::steady_clock::time_point::max()) {
        timerWake_.wait(lock);
      } else {
        timerWake_.wait_until(lock, next);
      }
      if (stopping_) break;
      try {
        showDueLocked();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "simulated USB bus: %s\n", e.what());
      }
    }
  }

  // The timer stops first, then the scan server, which may be blocked in open() until some reader
  // appears.
  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      timerWake_.notify_all();
    }
    if (timer_.joinable()) timer_.join();
    if (scanServer_.joinable()) {
      // A reader of our own lets a server blocked in open() go on and see the stop.
      UniqueFd unblock(rawOpen(hubFile_, O_RDONLY | O_NONBLOCK));
      scanServer_.join();
      // Late scanners must not hang on the FIFO: put a plain file back. Raw calls as for the
      // FIFO: the sanitizer would take this descriptor for one the emulation's worker had
      // accepted under the same number, unseen, and report a race on it.
      const std::string tmp = hubFile_ + ".tmp";
      // Written to a temporary file and renamed over the FIFO only after a complete write, so a
      // reader finds either the FIFO or the whole descriptors.
      UniqueFd f(rawOpen(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
      if (f.get() >= 0) {
        const Bytes d = hubDescriptors();
        const bool written = syscall(SYS_write, f.get(), d.data(), d.size()) == static_cast<long>(d.size());
        f.reset();
        if (written) std::rename(tmp.c_str(), hubFile_.c_str());
      }
    }
  }

  // Owned by Impl and released last in its destructor.
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  std::string hubFile_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::condition_variable timerWake_;
  // Guarded by mutex_:
  std::map<unsigned, std::unique_ptr<UsbPad>> pads_;
  // Places of the static devices added by addOtherDevice.
  std::set<unsigned> others_;
  std::set<std::uint8_t> hubs_;
  // Handlers stay referenced for the bus's lifetime, after their pads are gone.
  std::vector<GRef<UMockdevIoctlBase>> handlers_;
  // Reads of bus 1's hub descriptors so far; it only grows.
  unsigned scans_ = 0;
  std::atomic<bool> stopping_{false};  // set under mutex_, read by the scan server without it

  std::thread scanServer_;
  std::thread timer_;
};

namespace {
// Set by the constructor's exchange and cleared when construction fails or the bus is destroyed; a
// second bus in the meantime throws logic_error.
std::atomic<bool> gBusExists{false};
}

SimUsbBus::SimUsbBus() {
  if (gBusExists.exchange(true)) throw std::logic_error("only one SimUsbBus may exist at a time");
  try {
    impl_ = std::make_unique<Impl>();
  } catch (...) {
    gBusExists = false;
    throw;
  }
}

// The flag is cleared only after Impl has stopped its threads and freed the testbed.
SimUsbBus::~SimUsbBus() {
  impl_.reset();
  gBusExists = false;
}

std::string SimUsbBus::addPad(std::shared_ptr<SimPad> pad, UsbPadOptions options) {
  return impl_->addPad(std::move(pad), std::move(options));
}

// Every other option keeps the default of UsbPadOptions.
std::string SimUsbBus::addPad(std::shared_ptr<SimPad> pad, std::uint8_t bus, std::uint8_t address) {
  UsbPadOptions o;
  o.bus = bus;
  o.address = address;
  return addPad(std::move(pad), std::move(o));
}

void SimUsbBus::addOtherDevice(std::uint16_t vendorId, std::uint16_t productId, std::uint8_t bus,
                               std::uint8_t address, std::uint8_t deviceClass) {
  impl_->addOtherDevice(vendorId, productId, bus, address, deviceClass);
}

void SimUsbBus::unplug(std::uint8_t bus, std::uint8_t address) { impl_->unplug(bus, address); }
void SimUsbBus::trigger() { impl_->trigger(); }
bool SimUsbBus::present(std::uint8_t bus, std::uint8_t address) const { return impl_->present(bus, address); }
bool SimUsbBus::waitPresent(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds timeout) const {
  return impl_->waitPresent(bus, address, timeout);
}
void SimUsbBus::setKernelDriver(std::uint8_t bus, std::uint8_t address, std::string driver) {
  impl_->setKernelDriver(bus, address, std::move(driver));
}
std::string SimUsbBus::kernelDriver(std::uint8_t bus, std::uint8_t address) const {
  return impl_->kernelDriver(bus, address);
}
unsigned SimUsbBus::scans() const { return impl_->scans(); }
unsigned long SimUsbBus::emptyReaps() const { return impl_->emptyReaps(); }
bool SimUsbBus::waitUnused(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds timeout) const {
  return impl_->waitUnused(bus, address, timeout);
}
bool SimUsbBus::waitScans(unsigned count, std::chrono::milliseconds timeout) const {
  return impl_->waitScans(count, timeout);
}
std::string SimUsbBus::rootDir() const { return impl_->rootDir(); }

// Decimal with three digits: bus 1, address 10 gives /dev/bus/usb/001/010; a pad's node file is
// this path under rootDir().
std::string SimUsbBus::nodePath(std::uint8_t bus, std::uint8_t address) {
  return "/dev/bus/usb/" + threeDigits(bus) + "/" + threeDigits(address);
}

// Hex with three digits, unlike nodePath: bus 1, address 10 gives "dev_bus_001_00a".
std::string SimUsbBus::deviceName(std::uint8_t bus, std::uint8_t address) {
  char b[24];
  std::snprintf(b, sizeof b, "dev_bus_%03x_%03x", bus, address);
  return b;
}

}  // namespace simpad

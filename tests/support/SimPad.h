// A simulated signature pad: the pad's own behaviour, free of any link.
//
// A front (USB emulation, pseudo-terminal, loopback TCP) turns what arrives on its link into
// get(), set() and bulk() calls and carries the answers and the pushed input reports back.
// Tests drive the same object: they read what the pad received, wait for a report with a
// deadline, push pen data and switch faults on.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simpad {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kPadVendorId = 0x056A;

// What one model of the family reports about itself.
struct PadProfile {
  std::string name;  // pad name of the information report, e.g. "STU-540"
  std::uint16_t productId = 0;
  bool colour = false;  // knows the colour, brightness and clipping reports
  std::uint16_t maxX = 0;
  std::uint16_t maxY = 0;
  std::uint16_t maxPressure = 0;
  std::uint16_t lcdWidth = 0;
  std::uint16_t lcdHeight = 0;
  std::uint8_t sampleRate = 200;
  std::uint16_t resolution = 2540;
  std::uint8_t capsByte14 = 0;  // bit 0: decompresses zlib images itself
  std::uint8_t capsByte15 = 0;  // bit 0: takes big image chunks
  std::uint8_t capsByte16 = 0;  // 0x40: offers compressed image transfers
  bool shortCaps = false;       // answers the 11-byte capabilities report of older pads
  bool shortInfo = false;       // answers the 12-byte information report of older pads
  std::uint8_t firmwareMajor = 1;
  std::uint8_t firmwareMinor = 0;
  bool iSec = false;
  std::array<std::uint8_t, 4> iSecVersion{};
  std::uint32_t deviceId = 0;
  std::string uid2;  // 10 characters; empty: the pad does not know the report
};

// The six models, in the order of their model codes (STU-300 first).
const std::vector<PadProfile>& knownModels();
// nullptr when the name is not one of the six.
const PadProfile* findModel(std::string_view name);

// One pen sample as the pad sends it; which fields go out depends on the report id.
struct PenSample {
  bool inRange = true;
  std::uint8_t state = 0;      // 0..7
  std::uint16_t pressure = 0;  // 12 bits
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t timestamp = 0;  // reports 0x30 and 0x34
  std::uint16_t sequence = 0;   // report 0x34
};

// A plain pen-data report: 0x01 (7 bytes), 0x30 (9 bytes) or 0x34 (11 bytes).
// Throws std::invalid_argument for any other id.
Bytes penReport(std::uint8_t reportId, const PenSample& sample);

enum class Fault {
  None,
  Stall,    // the pad refuses the request
  Silence,  // the pad never answers; the host's transfer runs into its time-out
};

enum class EventKind { Get, Set, Bulk };

// One request the pad received, in arrival order.
struct Event {
  EventKind kind = EventKind::Get;
  std::uint8_t reportId = 0;  // 0 for bulk data
  Bytes data;                 // SET and bulk: what the host sent; GET: the answer given
  Bytes wire;                 // the front's framing as it arrived (USB: the setup packet)
  Fault fault = Fault::None;  // how the pad answered
};

struct Reply {
  Fault fault = Fault::None;
  Bytes data;  // GET: the report, id first
};

// Current settings, as the host's SET reports left them.
struct PadSettings {
  std::uint8_t padState = 0;
  std::uint8_t lastResult = 0;
  std::uint32_t deviceId = 0;
  std::uint8_t inkMode = 0;
  std::uint16_t inkOn = 0;
  std::uint16_t inkOff = 0;
  std::uint16_t penColour = 0;  // RGB565
  std::uint8_t penThickness = 1;
  std::uint16_t background = 0xFFFF;  // RGB565
  std::array<std::uint16_t, 4> clipRect{};
  std::uint16_t brightness = 3;
  std::uint8_t vectorFormat = 0;
  unsigned clears = 0;  // clear-screen commands seen
};

// Told about input and unplugging; called on the thread that caused it, without the pad's lock.
class SimPadListener {
 public:
  virtual ~SimPadListener() = default;
  virtual void inputQueued() = 0;
  virtual void unplugged() = 0;
};

// --- Extension point: a pad side that answers what the model alone does not (SimPadExchange.h).
// Called under the pad's lock, in the order the requests arrive; it must not call back into the
// pad.
class SimPadResponder {
 public:
  virtual ~SimPadResponder() = default;
  // An answer for GET of `reportId` in place of the model's; nullopt leaves it to the model.
  virtual std::optional<Bytes> answer(std::uint8_t reportId) = 0;
  // A report the host wrote, after the model applied it; returns the pad states that the next
  // status reads report (see queueStates).
  virtual std::vector<std::uint8_t> written(const Bytes& report) = 0;
};
// --- end of the extension point ---

class SimPad {
 public:
  static constexpr int kAllReports = -1;  // fault key: every GET and SET
  static constexpr int kBulk = 0x100;     // fault key: bulk data
  static constexpr int kAnyReport = -1;   // waitFor: any report id
  static constexpr int kForever = -1;     // fault count: until cleared

  explicit SimPad(PadProfile profile);
  // A pad of one of the six models; throws std::invalid_argument for another name.
  static std::shared_ptr<SimPad> create(std::string_view model);

  SimPad(const SimPad&) = delete;
  SimPad& operator=(const SimPad&) = delete;

  const PadProfile& profile() const { return profile_; }

  // --- What a front calls for the host's requests ---------------------------------------
  // A read of report `reportId`; the answer is cut to maxLength unless a short reply is set.
  Reply get(std::uint8_t reportId, std::size_t maxLength, Bytes wire = {});
  // A written report, id first.
  Reply set(const Bytes& report, Bytes wire = {});
  Reply bulk(const Bytes& data, Bytes wire = {});
  // The oldest pushed input report, if any.
  std::optional<Bytes> takeInput();
  bool hasInput() const;
  bool plugged() const;

  void addListener(SimPadListener* listener);
  // Waits for a notification in progress; call it without holding locks the listener takes.
  void removeListener(SimPadListener* listener);

  // --- What a test calls ----------------------------------------------------------------
  void pushInput(Bytes report);
  void pushPen(std::uint8_t reportId, const PenSample& sample) { pushInput(penReport(reportId, sample)); }

  // A fixed answer for GET of `reportId`, instead of the model's own.
  void setReport(std::uint8_t reportId, Bytes report);
  void setPadState(std::uint8_t state);
  void setLastResult(std::uint8_t result);
  // The next status reads report these states, then the pad's own state again.
  void queueStates(std::vector<std::uint8_t> states);

  // key: a report id, kAllReports or kBulk; times: how many requests it hits, or kForever.
  void inject(int key, Fault fault, int times = kForever);
  void stall(int key, int times = kForever) { inject(key, Fault::Stall, times); }
  void silence(int key, int times = kForever) { inject(key, Fault::Silence, times); }
  // GET of `reportId` answers only the first `length` bytes.
  void shortReply(std::uint8_t reportId, std::size_t length, int times = kForever);
  // GET of `reportId` answers with its report made `length` bytes long, whatever the model sends
  // by itself: cut, or longer with the fields the longer form carries (the information report's
  // iSec flag and version, the capabilities' rate, resolution and image flags) and zeros behind.
  // Reports a model does not know (colour, UID2) are answered then. 0 gives the model's own back.
  void answerLength(std::uint8_t reportId, std::size_t length);
  void clearFaults();

  // The pad leaves its link; listeners hear of it. There is no way back: plug a new pad.
  void unplug();

  std::vector<Event> events() const;
  std::vector<Bytes> sets(std::uint8_t reportId) const;
  Bytes bulkBytes() const;
  PadSettings settings() const;
  // The occurrence-th (from 1) request of that kind and id, once it has arrived; nullopt when
  // it has not arrived within the time-out.
  std::optional<Event> waitFor(EventKind kind, int reportId, std::size_t occurrence,
                               std::chrono::milliseconds timeout) const;
  std::optional<Bytes> waitForSet(std::uint8_t reportId, std::chrono::milliseconds timeout,
                                  std::size_t occurrence = 1) const;
  // True once at least `count` bytes of bulk data have arrived.
  bool waitForBulkBytes(std::size_t count, std::chrono::milliseconds timeout) const;

  // Called for every request as it is recorded, under the pad's lock: it must not call back
  // into the pad. Used by the launcher to log what the pad saw.
  void setEventSink(std::function<void(const Event&)> sink);

  // Answers after the fixed reports and before the model's own; null removes it.
  void setResponder(std::shared_ptr<SimPadResponder> responder);

 private:
  struct FaultRule {
    Fault fault = Fault::None;
    int remaining = kForever;
  };
  struct ShortRule {
    std::size_t length = 0;
    int remaining = kForever;
  };

  Fault takeFaultLocked(int key);
  std::optional<Bytes> reportLocked(std::uint8_t reportId);
  void applySetLocked(const Bytes& report);
  void recordLocked(Event event);
  void notify(void (SimPadListener::*what)());

  const PadProfile profile_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_:
  PadSettings settings_;
  std::deque<std::uint8_t> queuedStates_;
  std::map<std::uint8_t, Bytes> fixedReports_;
  std::map<int, FaultRule> faults_;
  std::map<std::uint8_t, ShortRule> shortReplies_;
  std::map<std::uint8_t, std::size_t> answerLengths_;
  std::deque<Bytes> input_;
  std::vector<Event> events_;
  std::size_t bulkCount_ = 0;
  bool plugged_ = true;
  std::array<std::uint8_t, 16> padPublicKey_{};
  std::array<std::uint8_t, 16> hostPublicKey_{};
  std::array<std::uint8_t, 16> dhPrime_{};
  std::array<std::uint8_t, 2> dhBase_{};
  std::function<void(const Event&)> sink_;
  std::shared_ptr<SimPadResponder> responder_;

  // Held while listeners are told, so that removeListener waits for a notification in flight.
  std::mutex listenerMutex_;
  std::vector<SimPadListener*> listeners_;  // guarded by listenerMutex_
};

}  // namespace simpad

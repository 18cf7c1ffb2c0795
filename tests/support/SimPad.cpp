/*
 * Simulates one pad. Its settings, the test-set overrides (fixed reports, fault rules, reply
 * lengths, queued states), the pushed input and the request history are all kept under mutex_.
 * Each host request comes in through get, set or bulk. These first take any matching fault, then
 * build or apply the report, and last record an Event, which wakes waitFor and waitForBulkBytes
 * and is handed to the sink. A GET answer comes from a fixed report, then the responder, then the
 * model's own encoding. It is then resized by answerLength, cut by shortReply and cut again to the
 * caller's maximum. Listeners are called under listenerMutex_ only after mutex_ has been released.
 */
#include "SimPad.h"

#include <algorithm>
#include <stdexcept>

namespace simpad {
namespace {

// High byte first, as pen coordinates are sent. The settings reports use the little-endian helpers
// below.
void putBig16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putLittle16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first. The caller has already checked that index at+1 exists.
std::uint16_t little16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// deviceId comes from the product id: STU-540, with 0xA2, gets 0x001000A2.
PadProfile model(std::string name, std::uint16_t productId, bool colour, std::uint16_t maxX,
                 std::uint16_t maxY, std::uint16_t maxPressure, std::uint16_t lcdWidth,
                 std::uint16_t lcdHeight) {
  PadProfile p;
  p.name = std::move(name);
  p.productId = productId;
  p.colour = colour;
  p.maxX = maxX;
  p.maxY = maxY;
  p.maxPressure = maxPressure;
  p.lcdWidth = lcdWidth;
  p.lcdHeight = lcdHeight;
  p.deviceId = 0x00100000u + productId;
  return p;
}

// Each model differs from PadProfile's defaults only in what is set here. shortCaps/shortInfo
// models answer the cut-down 0x09 and 0x08 reports, and the iSec models also carry a version and a
// UID2.
std::vector<PadProfile> makeModels() {
  std::vector<PadProfile> m;

  PadProfile stu300 = model("STU-300", 0xA1, false, 3000, 760, 511, 396, 100);
  stu300.shortCaps = true;
  stu300.shortInfo = true;
  stu300.firmwareMajor = 2;
  stu300.firmwareMinor = 3;
  m.push_back(stu300);

  PadProfile stu430 = model("STU-430", 0xA3, false, 9600, 6000, 1023, 320, 200);
  stu430.firmwareMajor = 1;
  stu430.firmwareMinor = 6;
  stu430.iSec = true;
  stu430.iSecVersion = {1, 0, 2, 7};
  stu430.uid2 = "4300A1B2C3";
  m.push_back(stu430);

  PadProfile stu500 = model("STU-500", 0xA5, false, 10240, 7680, 1023, 640, 480);
  stu500.shortCaps = true;
  stu500.shortInfo = true;
  stu500.firmwareMajor = 4;
  stu500.firmwareMinor = 1;
  m.push_back(stu500);

  PadProfile stu520 = model("STU-520", 0xA8, true, 10240, 6144, 1023, 800, 480);
  stu520.firmwareMajor = 2;
  stu520.firmwareMinor = 10;
  m.push_back(stu520);

  PadProfile stu530 = model("STU-530", 0xA4, true, 10800, 6480, 1023, 800, 480);
  stu530.firmwareMajor = 1;
  stu530.firmwareMinor = 4;
  stu530.capsByte14 = 0x01;
  stu530.iSec = true;
  stu530.iSecVersion = {1, 1, 0, 3};
  stu530.uid2 = "5300D4E5F6";
  m.push_back(stu530);

  PadProfile stu540 = model("STU-540", 0xA2, true, 9600, 5760, 1023, 800, 480);
  stu540.firmwareMajor = 1;
  stu540.firmwareMinor = 8;
  stu540.capsByte15 = 0x01;
  stu540.capsByte16 = 0x40;
  stu540.iSec = true;
  stu540.iSecVersion = {2, 0, 1, 5};
  stu540.uid2 = "5400F7A8B9";
  m.push_back(stu540);

  return m;
}

}  // namespace

// Built once on first call and never changed afterwards, so the pointers that findModel returns
// stay valid for the whole run.
const std::vector<PadProfile>& knownModels() {
  static const std::vector<PadProfile> models = makeModels();
  return models;
}

// An exact, case-sensitive match on the profile name.
const PadProfile* findModel(std::string_view name) {
  for (const PadProfile& p : knownModels()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Bytes penReport(std::uint8_t reportId, const PenSample& s) {
  if (reportId != 0x01 && reportId != 0x30 && reportId != 0x34) {
    throw std::invalid_argument("not a plain pen-data report id");
  }
  Bytes r{reportId};
  // Worked example: inRange, state 2 and pressure 0x123 give 0x80|0x20|0x01 = 0xA1, then 0x23.
  // Bits of state above 2 and bits of pressure above 11 are dropped.
  r.push_back(static_cast<std::uint8_t>((s.inRange ? 0x80 : 0) | ((s.state & 0x07) << 4) |
                                        ((s.pressure >> 8) & 0x0F)));
  r.push_back(static_cast<std::uint8_t>(s.pressure));
  putBig16(r, s.x);
  putBig16(r, s.y);
  // This gives lengths of 7, 9 and 11 bytes for 0x01, 0x30 and 0x34.
  if (reportId != 0x01) putBig16(r, s.timestamp);
  if (reportId == 0x34) putBig16(r, s.sequence);
  return r;
}

SimPad::SimPad(PadProfile profile) : profile_(std::move(profile)) {
  settings_.deviceId = profile_.deviceId;
  settings_.inkOn = 21;
  settings_.inkOff = 17;
  // The clip rectangle starts as the whole screen: {0, 0, 800, 480} for STU-540.
  settings_.clipRect = {0, 0, profile_.lcdWidth, profile_.lcdHeight};
  // Fixed, recognisable key material: tests compare bytes, they do not do cryptography here.
  for (std::size_t i = 0; i < 16; ++i) {
    padPublicKey_[i] = static_cast<std::uint8_t>(0xA0 + i);
    dhPrime_[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  dhBase_ = {0x02, 0x00};
}

std::shared_ptr<SimPad> SimPad::create(std::string_view model) {
  const PadProfile* p = findModel(model);
  if (!p) throw std::invalid_argument("unknown pad model: " + std::string(model));
  return std::make_shared<SimPad>(*p);
}

// A rule for the exact key wins. GET and SET fall back to kAllReports, but bulk does not. Only
// positive counts go down, and a rule is dropped when its count reaches 0: stall(0x09, 2) hits the
// next two reads of 0x09. kForever (-1) is never counted down.
Fault SimPad::takeFaultLocked(int key) {
  auto it = faults_.find(key);
  if (it == faults_.end() && key != kBulk) it = faults_.find(kAllReports);
  if (it == faults_.end()) return Fault::None;
  const Fault f = it->second.fault;
  if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  return f;
}

// nullopt means the pad does not know the report; get turns that into Stall.
std::optional<Bytes> SimPad::reportLocked(std::uint8_t id) {
  if (auto fixed = fixedReports_.find(id); fixed != fixedReports_.end()) return fixed->second;
  if (responder_) {
    if (std::optional<Bytes> answer = responder_->answer(id)) return answer;
  }

  const PadSettings& s = settings_;
  Bytes r{id};
  switch (id) {
    // Each read takes one queued state, if there is one, ahead of padState. The answer is 5 bytes.
    case 0x03: {
      std::uint8_t state = s.padState;
      if (!queuedStates_.empty()) {
        state = queuedStates_.front();
        queuedStates_.pop_front();
      }
      r.insert(r.end(), {state, s.lastResult, 0x00, 0x00});
      return r;
    }
    // The name is cut or zero-padded to 9 bytes: "STU-540" gets two zeros. The full answer is 17
    // bytes. The 12-byte short form keeps the id, the name and the firmware version, and drops the
    // iSec flag and version.
    case 0x08: {
      Bytes name(9, 0);
      std::copy_n(profile_.name.begin(), std::min<std::size_t>(profile_.name.size(), 9), name.begin());
      r.insert(r.end(), name.begin(), name.end());
      r.push_back(profile_.firmwareMajor);
      r.push_back(profile_.firmwareMinor);
      r.push_back(profile_.iSec ? 1 : 0);
      r.insert(r.end(), profile_.iSecVersion.begin(), profile_.iSecVersion.end());
      // Older pads send the form without iSec; a length asked for cuts the long form itself.
      if (profile_.shortInfo && answerLengths_.count(id) == 0) r.resize(12);
      return r;
    }
    // 17 bytes in all. The 11-byte short form keeps the id and the five 16-bit dimensions.
    case 0x09:
      putBig16(r, profile_.maxX);
      putBig16(r, profile_.maxY);
      putBig16(r, profile_.maxPressure);
      putBig16(r, profile_.lcdWidth);
      putBig16(r, profile_.lcdHeight);
      r.push_back(profile_.sampleRate);
      putBig16(r, profile_.resolution);
      r.insert(r.end(), {profile_.capsByte14, profile_.capsByte15, profile_.capsByte16});
      if (profile_.shortCaps && answerLengths_.count(id) == 0) r.resize(11);
      return r;
    // Little-endian, the same order in which applySetLocked reads 0x0A.
    case 0x0A:
      for (int shift = 0; shift < 32; shift += 8) r.push_back(static_cast<std::uint8_t>(s.deviceId >> shift));
      return r;
    case 0x0B:
      // Without a UID2 the report is unknown unless answerLength forces it. The text is padded
      // with zeros or cut to 10 bytes after the id.
      if (profile_.uid2.empty() && answerLengths_.count(id) == 0) return std::nullopt;
      r.insert(r.end(), profile_.uid2.begin(), profile_.uid2.end());
      r.resize(11, 0);
      return r;
    case 0x14:
      r.insert(r.end(), padPublicKey_.begin(), padPublicKey_.end());
      return r;
    case 0x1A:
      r.insert(r.end(), dhPrime_.begin(), dhPrime_.end());
      return r;
    case 0x1B:
      r.insert(r.end(), dhBase_.begin(), dhBase_.end());
      return r;
    case 0x21:
      r.push_back(s.inkMode);
      return r;
    case 0x22:
      putLittle16(r, s.inkOn);
      putLittle16(r, s.inkOff);
      return r;
    default:
      break;
  }
  // The reports below exist only on colour models, or where answerLength forces them. An id
  // matched by neither switch is unknown.
  if (!profile_.colour && answerLengths_.count(id) == 0) return std::nullopt;
  switch (id) {
    case 0x28:
      putLittle16(r, s.penColour);
      r.push_back(s.penThickness);
      return r;
    case 0x29:
      putLittle16(r, s.background);
      return r;
    case 0x2A:
      for (std::uint16_t c : s.clipRect) putLittle16(r, c);
      return r;
    case 0x2B:
      putLittle16(r, s.brightness);
      return r;
    case 0x32:
      r.push_back(s.vectorFormat);
      return r;
    default:
      return std::nullopt;
  }
}

// set() passes only non-empty reports. Each case reads its fields only when the report is long
// enough for them. A shorter report is still accepted and changes nothing, and neither do ids with
// no case. 0x13 only stores the host's key.
void SimPad::applySetLocked(const Bytes& report) {
  PadSettings& s = settings_;
  const std::size_t n = report.size();
  switch (report[0]) {
    case 0x04:
      s.padState = 0;
      s.inkMode = 0;
      // 0x04 also drops any queued states, so the next status read reports padState 0.
      queuedStates_.clear();
      break;
    case 0x0A:
      if (n >= 5) {
        s.deviceId = static_cast<std::uint32_t>(report[1]) | (static_cast<std::uint32_t>(report[2]) << 8) |
                     (static_cast<std::uint32_t>(report[3]) << 16) | (static_cast<std::uint32_t>(report[4]) << 24);
      }
      break;
    case 0x13:
      if (n >= 17) std::copy_n(report.begin() + 1, 16, hostPublicKey_.begin());
      break;
    case 0x15:
      s.padState = 2;
      break;
    case 0x16:
      s.padState = 0;
      break;
    case 0x1A:
      if (n >= 17) std::copy_n(report.begin() + 1, 16, dhPrime_.begin());
      break;
    case 0x1B:
      if (n >= 3) std::copy_n(report.begin() + 1, 2, dhBase_.begin());
      break;
    case 0x20:
      ++s.clears;
      break;
    case 0x21:
      if (n >= 2) s.inkMode = report[1];
      break;
    case 0x22:
      if (n >= 5) {
        s.inkOn = little16(report, 1);
        s.inkOff = little16(report, 3);
      }
      break;
    case 0x28:
      if (n >= 4) {
        s.penColour = little16(report, 1);
        s.penThickness = report[3];
      }
      break;
    case 0x29:
      if (n >= 3) s.background = little16(report, 1);
      break;
    case 0x2A:
      if (n >= 9) {
        for (std::size_t i = 0; i < 4; ++i) s.clipRect[i] = little16(report, 1 + 2 * i);
      }
      break;
    case 0x2B:
      if (n >= 3) s.brightness = little16(report, 1);
      break;
    case 0x32:
      if (n >= 2) s.vectorFormat = report[1];
      break;
    default:
      break;  // written and forgotten, like the image reports
  }
}

void SimPad::recordLocked(Event event) {
  // bulkCount_ is the running total that waitForBulkBytes compares against. Faulted bulk requests
  // count as well.
  if (event.kind == EventKind::Bulk) bulkCount_ += event.data.size();
  events_.push_back(std::move(event));
  if (sink_) sink_(events_.back());
  // notify_all wakes every waiter, since each one checks its own condition.
  changed_.notify_all();
}

Reply SimPad::get(std::uint8_t reportId, std::size_t maxLength, Bytes wire) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reply reply;
  // An unplugged pad answers Silence without looking at the faults, so counted faults are not used
  // up.
  reply.fault = plugged_ ? takeFaultLocked(reportId) : Fault::Silence;
  if (reply.fault == Fault::None) {
    if (std::optional<Bytes> report = reportLocked(reportId)) {
      reply.data = std::move(*report);
      // Example: a 17-byte model answer with answerLength 20 becomes 20 bytes, padded with zeros.
      // A shortReply of 5 then cuts it to 5, and a maxLength of 3 to 3. A short reply never makes
      // an answer longer.
      if (auto length = answerLengths_.find(reportId); length != answerLengths_.end()) {
        reply.data.resize(length->second, 0);
      }
      if (auto rule = shortReplies_.find(reportId); rule != shortReplies_.end()) {
        reply.data.resize(std::min(reply.data.size(), rule->second.length));
        if (rule->second.remaining > 0 && --rule->second.remaining == 0) shortReplies_.erase(rule);
      }
      if (reply.data.size() > maxLength) reply.data.resize(maxLength);
    } else {
      reply.fault = Fault::Stall;  // a report the pad does not know
    }
  }
  // Every request is recorded, faulted or not. A faulted GET records empty data.
  recordLocked(Event{EventKind::Get, reportId, reply.data, std::move(wire), reply.fault});
  return reply;
}

Reply SimPad::set(const Bytes& report, Bytes wire) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty report is recorded with id 0 and, while plugged, stalls.
  const std::uint8_t id = report.empty() ? 0 : report[0];
  Reply reply;
  if (!plugged_) {
    reply.fault = Fault::Silence;
  } else if (report.empty()) {
    reply.fault = Fault::Stall;
  } else {
    reply.fault = takeFaultLocked(id);
    // On a fault the settings stay as they are and the responder hears nothing. The states the
    // responder returns are queued after the model has applied the report.
    if (reply.fault == Fault::None) {
      applySetLocked(report);
      if (responder_) {
        const std::vector<std::uint8_t> states = responder_->written(report);
        queuedStates_.insert(queuedStates_.end(), states.begin(), states.end());
      }
    }
  }
  recordLocked(Event{EventKind::Set, id, report, std::move(wire), reply.fault});
  return reply;
}

Reply SimPad::bulk(const Bytes& data, Bytes wire) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reply reply;
  // The data is never interpreted, only recorded and counted.
  reply.fault = plugged_ ? takeFaultLocked(kBulk) : Fault::Silence;
  recordLocked(Event{EventKind::Bulk, 0, data, std::move(wire), reply.fault});
  return reply;
}

std::optional<Bytes> SimPad::takeInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Input is offered only while plugged. unplug also clears the queue.
  if (!plugged_ || input_.empty()) return std::nullopt;
  Bytes report = std::move(input_.front());
  input_.pop_front();
  return report;
}

bool SimPad::hasInput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_ && !input_.empty();
}

bool SimPad::plugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_;
}

// There is no duplicate check: a listener added twice is called twice, and removeListener removes
// every copy.
void SimPad::addListener(SimPadListener* listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listeners_.push_back(listener);
}

void SimPad::removeListener(SimPadListener* listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// Holds listenerMutex_ but not mutex_, so a listener may call into the pad. It must not add or
// remove listeners, because that would lock listenerMutex_ again.
void SimPad::notify(void (SimPadListener::*what)()) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  for (SimPadListener* l : listeners_) (l->*what)();
}

void SimPad::pushInput(Bytes report) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Input pushed after unplug is dropped, and no one is told.
    if (!plugged_) return;
    input_.push_back(std::move(report));
  }
  // Called after the lock is released, so a listener's takeInput can take mutex_.
  notify(&SimPadListener::inputQueued);
}

void SimPad::setReport(std::uint8_t reportId, Bytes report) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixedReports_[reportId] = std::move(report);
}

void SimPad::setPadState(std::uint8_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.padState = state;
}

void SimPad::setLastResult(std::uint8_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.lastResult = result;
}

void SimPad::queueStates(std::vector<std::uint8_t> states) {
  std::lock_guard<std::mutex> lock(mutex_);
  queuedStates_.insert(queuedStates_.end(), states.begin(), states.end());
}

// times 0 does nothing, and any negative count becomes kForever. Fault::None removes the rule for
// that key. A new rule replaces the old one for the same key.
void SimPad::inject(int key, Fault fault, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault == Fault::None) {
    faults_.erase(key);
  } else {
    faults_[key] = FaultRule{fault, times < 0 ? kForever : times};
  }
}

void SimPad::shortReply(std::uint8_t reportId, std::size_t length, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A rule replaces the previous one for that id. It goes away only when its count runs out, or on
  // clearFaults.
  shortReplies_[reportId] = ShortRule{length, times < 0 ? kForever : times};
}

void SimPad::answerLength(std::uint8_t reportId, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length == 0) {
    answerLengths_.erase(reportId);
  } else {
    answerLengths_[reportId] = length;
  }
}

// Fixed reports, answer lengths, queued states and the responder are kept.
void SimPad::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  shortReplies_.clear();
}

void SimPad::unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call has any effect or tells the listeners.
    if (!plugged_) return;
    plugged_ = false;
    input_.clear();
    // Wakes the waiters. They find nothing new and keep waiting until their deadline.
    changed_.notify_all();
  }
  notify(&SimPadListener::unplugged);
}

std::vector<Event> SimPad::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Includes SETs that were faulted, as bulkBytes includes faulted bulk data.
std::vector<Bytes> SimPad::sets(std::uint8_t reportId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Bytes> out;
  for (const Event& e : events_) {
    if (e.kind == EventKind::Set && e.reportId == reportId) out.push_back(e.data);
  }
  return out;
}

Bytes SimPad::bulkBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  for (const Event& e : events_) {
    if (e.kind == EventKind::Bulk) out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

PadSettings SimPad::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

// occurrence counts matching events from the start of the history, from 1; 0 acts like 1. scanned
// keeps its place across wake-ups, so each event is examined once. nullopt comes only when the
// deadline has passed and no unscanned events are left.
std::optional<Event> SimPad::waitFor(EventKind kind, int reportId, std::size_t occurrence,
                                     std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t seen = 0;
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < events_.size(); ++scanned) {
      const Event& e = events_[scanned];
      if (e.kind != kind || (reportId != kAnyReport && e.reportId != reportId)) continue;
      if (++seen >= occurrence) return e;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && scanned == events_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<Bytes> SimPad::waitForSet(std::uint8_t reportId, std::chrono::milliseconds timeout,
                                        std::size_t occurrence) const {
  std::optional<Event> e = waitFor(EventKind::Set, reportId, occurrence, timeout);
  if (!e) return std::nullopt;
  return std::move(e->data);
}

// Every bulk event counts toward bulkCount_, faulted ones included.
bool SimPad::waitForBulkBytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return bulkCount_ >= count; });
}

void SimPad::setEventSink(std::function<void(const Event&)> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void SimPad::setResponder(std::shared_ptr<SimPadResponder> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the responder does not clear states it already queued.
  responder_ = std::move(responder);
}

}  // namespace simpad

// The lengths of what a pad sends over the TCP link, written down for the tests and fuzz
// targets from the pad's report decoding (id byte included), apart from the product's own
// table so that tests compare against it: each reply's shortest form the device decodes and
// its full form (the same where it has one form), and the fixed lengths of confirmations and
// pen reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace replyforms {

struct Forms {
  std::uint8_t id;
  std::size_t minimum;
  std::size_t full;
};

inline constexpr Forms kReplies[] = {
    {0x03, 4, 5},    // status
    {0x08, 12, 17},  // information; the long form with the iSec flag and version
    {0x09, 11, 17},  // capabilities; the long form with rate, resolution and image flags
    {0x0A, 5, 5},    {0x0B, 11, 11}, {0x14, 17, 17}, {0x1A, 17, 17}, {0x1B, 3, 3},
    {0x21, 2, 2},    {0x22, 5, 5},   {0x28, 4, 4},   {0x29, 3, 4},   {0x2A, 9, 9},
    {0x2B, 3, 9},    {0x32, 2, 9},   {0x40, 68, 68}, {0x50, 17, 17},
};

inline constexpr Forms kPens[] = {{0x01, 7, 7},   {0x30, 9, 9},   {0x34, 11, 11},
                                  {0x10, 17, 17}, {0x33, 17, 17}, {0x31, 21, 21}};
inline constexpr std::size_t kConfirmLength = 4;  // ACK 0x06, NAK 0x15

// The reply row of `id`, or nullptr.
inline const Forms* reply(std::uint8_t id) {
  for (const Forms& f : kReplies) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The length of an ACK, NAK or pen report; 0 for any other id.
inline std::size_t fixedLength(std::uint8_t id) {
  if (id == 0x06 || id == 0x15) return kConfirmLength;
  for (const Forms& f : kPens) {
    if (f.id == id) return f.full;
  }
  return 0;
}

// The distinct forms of a reply, shortest first.
inline std::vector<std::size_t> lengths(const Forms& f) {
  if (f.minimum == f.full) return {f.full};
  return {f.minimum, f.full};
}

// Offsets into `messages` laid end to end where no piece may end if each message is to be
// read as sent: where another form of a reply than the one sent would end. A piece that ends
// there ends the reply in that form, and no reader can know better.
template <class Message>
std::vector<std::size_t> formEnds(const std::vector<Message>& messages) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  for (const Message& m : messages) {
    if (const Forms* f = m.empty() ? nullptr : reply(m[0])) {
      for (std::size_t length : lengths(*f)) {
        if (length != m.size()) out.push_back(at + length);
      }
    }
    at += m.size();
  }
  return out;
}

}  // namespace replyforms

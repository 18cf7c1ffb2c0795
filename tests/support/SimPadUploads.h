// Images as a simulated pad received them: the image reports (start, data, end) and bulk
// transfers in the pad's record of requests, put back together for tests to compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SimPad.h"

namespace simpad {

struct Upload {
  std::uint8_t mode = 0;                   // the start report's mode byte
  Bytes data;                              // the image data, in order
  std::vector<std::size_t> reportLengths;  // each data report's length as sent
  std::vector<std::size_t> chunkLengths;   // each data report's chunk length field
  std::size_t bulkTransfers = 0;
  bool ended = false;       // the end report arrived
  bool wellFormed = true;   // every data report held the chunk its length field named
};

// Every upload the pad received, in order: each from a start report to the end report after
// it (or to the end of the record).
std::vector<Upload> uploads(const SimPad& pad);

// The image bytes: zlib streams (modes 0x01, 0x03, 0x0F) inflated to at most `limit` bytes,
// other modes as they came. Throws std::runtime_error for a stream that does not inflate.
Bytes imageBytes(const Upload& upload, std::size_t limit);

}  // namespace simpad

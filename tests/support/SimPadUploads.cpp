/*
 * Rebuilds uploaded images from a SimPad's event record. uploads walks the events once: it opens
 * an Upload at each start report, adds data-report chunks and bulk payloads to the open one, and
 * closes it at an end report. imageBytes then inflates the data of the zlib modes.
 */
#include "SimPadUploads.h"

#include <zlib.h>

#include <stdexcept>

namespace simpad {
namespace {

constexpr std::uint8_t kStart = 0x25;
constexpr std::uint8_t kData = 0x26;
constexpr std::uint8_t kEnd = 0x27;
constexpr std::size_t kDataHeader = 3;

}  // namespace

std::vector<Upload> uploads(const SimPad& pad) {
  std::vector<Upload> out;
  Upload* current = nullptr;
  for (const Event& e : pad.events()) {
    if (e.kind == EventKind::Bulk) {
      if (current) {
        current->data.insert(current->data.end(), e.data.begin(), e.data.end());
        ++current->bulkTransfers;
      }
      continue;
    }
    // Get events and empty reports are skipped, and a bulk transfer with no open upload is
    // dropped.
    if (e.kind != EventKind::Set || e.data.empty()) continue;
    switch (e.data[0]) {
      case kStart:
        // A start report while an upload is open begins a new Upload, and the old one keeps ended
        // false.
        out.emplace_back();
        current = &out.back();
        current->mode = e.data.size() > 1 ? e.data[1] : 0;
        break;
      case kData: {
        if (!current) break;
        current->reportLengths.push_back(e.data.size());
        if (e.data.size() < kDataHeader) {
          current->wellFormed = false;
          break;
        }
        // The length is little-endian: bytes 0x10, 0x02 give 0x0210 = 528, so the report must hold
        // 3 + 528 bytes.
        const std::size_t chunk = e.data[1] | (e.data[2] << 8);
        current->chunkLengths.push_back(chunk);
        if (kDataHeader + chunk > e.data.size()) {
          current->wellFormed = false;
          break;
        }
        current->data.insert(current->data.end(), e.data.begin() + kDataHeader,
                             e.data.begin() + static_cast<std::ptrdiff_t>(kDataHeader + chunk));
        break;
      }
      case kEnd:
        if (current) current->ended = true;
        current = nullptr;
        break;
      default:
        break;
    }
  }
  return out;
}

Bytes imageBytes(const Upload& upload, std::size_t limit) {
  if (upload.mode != 0x01 && upload.mode != 0x03 && upload.mode != 0x0F) return upload.data;
  // The buffer is one byte beyond limit. A stream that needs more room makes uncompress fail,
  // which throws.
  Bytes out(limit + 1);
  uLongf length = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &length, upload.data.data(), static_cast<uLong>(upload.data.size())) != Z_OK) {
    throw std::runtime_error("image data do not inflate");
  }
  out.resize(length);
  return out;
}

}  // namespace simpad

// Typed reads over arbitrary bytes: the input is both the operations and the
// data they read. Every failure must be one of the library's exceptions, and
// what was read must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorb/DataStreams.h"
#include "quorb/Exception.h"
#include "quorb/MemoryStreams.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Writes a string back and checks it reads the same through a fixed buffer.
void roundTrip(const std::string& text) {
    quorb::MemoryOutputStream grown;
    quorb::DataOutputStream out(&grown);
    out.writeString(text);
    std::vector<std::uint8_t> fixedBuf(static_cast<std::size_t>(grown.getSize()));
    quorb::FixedMemoryOutputStream fixed(fixedBuf.data(), fixedBuf.size());
    quorb::DataOutputStream fixedOut(&fixed);
    fixedOut.writeString(text);
    require(std::memcmp(fixedBuf.data(), grown.getBuffer(), fixedBuf.size()) == 0);
    bool full = false;
    try {
        fixedOut.writeU8(0);
    } catch (const quorb::Overflow&) {
        full = true;
    }
    require(full);
    quorb::MemoryInputStream back(grown.getBuffer(), grown.getSize());
    quorb::DataInputStream in(&back);
    require(in.readString() == text);
    require(in.available() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorb::MemoryInputStream mem(data, size);
    quorb::DataInputStream in(&mem);
    std::uint8_t scratch[256];
    try {
        // Seeks can go back, so bound the work rather than trust the input to end.
        for (std::size_t step = 0; step < 4 * size + 16; ++step) {
            switch (in.readU8() % 14) {
            case 0: in.readU8(); break;
            case 1: in.readU16(); break;
            case 2: in.readS16(); break;
            case 3: in.readU32(); break;
            case 4: in.readS32(); break;
            case 5: in.readU24(); break;
            case 6: {
                std::int32_t v = in.readS24();
                require(v >= -0x800000 && v <= 0x7fffff);
                break;
            }
            case 7: in.readU64(); break;
            case 8: in.readS64(); break;
            case 9: roundTrip(in.readString()); break;
            case 10: in.readFully(scratch, in.readU8()); break;
            case 11: {
                int to = in.readU8();
                try {
                    require(in.seek(to) == to && to <= static_cast<int>(size));
                } catch (const quorb::InvalidArgument&) {
                    require(to > static_cast<int>(size));
                }
                break;
            }
            case 12: require(in.available() == static_cast<int>(size) - mem.tell()); break;
            default: {
                int len = static_cast<std::int8_t>(in.readU8());
                try {
                    int got = in.read(scratch, len);
                    require(len >= 0 && got >= 0 && got <= len);
                } catch (const quorb::InvalidArgument&) {
                    require(len < 0);
                }
                break;
            }
            }
        }
    } catch (const quorb::Exception&) {
        // Running out of input, or an over-long string, ends the run.
    }
    return 0;
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorb/DataStreams.h"
#include "quorb/Exception.h"
#include "quorb/FilterStreams.h"
#include "quorb/MemoryStreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const quorb::MemoryOutputStream& s) {
    // Copies the bytes written so far, getSize() of them, not the whole capacity.
    return Bytes(s.getBuffer(), s.getBuffer() + s.getSize());
}

// Runs f and checks that it throws E with exactly the message.
template <typename E, typename F>
void expectThrowWith(F f, const std::string& message) {
    // A return from f without throwing is a failure; an exception of a type other than E passes on
    // to gtest.
    try {
        f();
        ADD_FAILURE() << "expected exception: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// Every stream method is mocked, so calls to seek64 and tell64 reach the base class's own versions
// unchanged.
class MockInput : public quorb::InputStream {
public:
    MOCK_METHOD(int, read, (void*, int), (override));
    MOCK_METHOD(void, close, (), (override));
    MOCK_METHOD(int, seek, (int), (override));
    MOCK_METHOD(int, tell, (), (override));
    MOCK_METHOD(int, available, (), (override));
};

class MockOutput : public quorb::OutputStream {
public:
    MOCK_METHOD(void, close, (), (override));
    MOCK_METHOD(void, flush, (), (override));
    MOCK_METHOD(int, seek, (int), (override));
    MOCK_METHOD(int, tell, (), (override));
    MOCK_METHOD(void, write, (const void*, int), (override));
};

// --- interfaces and filters ----------------------------------------------

TEST(StreamInterfaces, Default64BitOperationsAreNotImplemented) {
    MockInput in;
    MockOutput out;
    expectThrowWith<quorb::NotImplemented>([&] { in.seek64(0); }, "InputStream::seek64(): not implemented");
    expectThrowWith<quorb::NotImplemented>([&] { in.tell64(); }, "InputStream::tell64(): not implemented");
    expectThrowWith<quorb::NotImplemented>([&] { out.seek64(0); }, "OutputStream::seek64(): not implemented");
    expectThrowWith<quorb::NotImplemented>([&] { out.tell64(); }, "OutputStream::tell64(): not implemented");
    // A filter forwards them, so the wrapped stream's message comes through.
    quorb::DataInputStream data(&in);
    expectThrowWith<quorb::NotImplemented>([&] { data.tell64(); }, "InputStream::tell64(): not implemented");
}

TEST(StreamInterfaces, FilterInputForwardsButDoesNotClose) {
    // A StrictMock fails the test on any call without a matching expectation, so the forwarded
    // calls are listed exactly.
    testing::StrictMock<MockInput> in;
    quorb::DataInputStream data(&in);
    EXPECT_CALL(in, seek(7)).WillOnce(testing::Return(7));
    EXPECT_CALL(in, tell()).WillOnce(testing::Return(7));
    EXPECT_CALL(in, available()).WillOnce(testing::Return(3));
    EXPECT_EQ(data.seek(7), 7);
    EXPECT_EQ(data.tell(), 7);
    EXPECT_EQ(data.available(), 3);
    data.close();  // a StrictMock fails on any call to the wrapped close()
}

TEST(StreamInterfaces, FilterOutputCloseFlushesOnceAndLeavesStreamOpen) {
    testing::StrictMock<MockOutput> out;
    {
        quorb::DataOutputStream data(&out);
        // InSequence requires the flush from close() to come before the write; close does not stop
        // the filter from writing afterwards.
        testing::InSequence order;
        EXPECT_CALL(out, flush()).Times(1);
        EXPECT_CALL(out, write(testing::_, 1)).Times(1);
        data.close();
        data.writeU8(1);
    }
    // Destroying the filter left the wrapped stream alone (no close, no delete).
}

TEST(StreamInterfaces, FilterRejectsNullStream) {
    EXPECT_THROW(quorb::DataInputStream(nullptr), quorb::InvalidArgument);
    EXPECT_THROW(quorb::DataOutputStream(nullptr), quorb::InvalidArgument);
}

TEST(StreamInterfaces, ClosingDataInputLeavesMemoryStreamReadable) {
    const std::uint8_t src[] = {1, 2};
    quorb::MemoryInputStream mem(src, sizeof src);
    quorb::DataInputStream data(&mem);
    data.close();
    // Bytes 1, 2 read little-endian give 0x0201, so the memory stream was still open and at its
    // start after the filter's close.
    EXPECT_EQ(data.readU16(), 0x0201);
}

// --- data streams --------------------------------------------------------

TEST(DataStreams, WritesLittleEndian) {
    quorb::MemoryOutputStream mem;
    quorb::DataOutputStream out(&mem);
    out.writeU8(0xab);
    out.writeU16(0x1122);
    out.writeS16(-2);
    // Only the low three bytes of 0xff112233 are written, 33 22 11; the 0xff is dropped.
    out.writeU24(0xff112233);
    out.writeS24(-1);
    out.writeU32(0x11223344);
    out.writeS32(-2);
    out.writeU64(0x1122334455667788ull);
    out.writeS64(-2);
    // Each value appears lowest byte first; -2 in 16, 32 and 64 bits is fe followed by ff bytes.
    const Bytes expected = {0xab, 0x22, 0x11, 0xfe, 0xff, 0x33, 0x22, 0x11, 0xff, 0xff, 0xff,
                            0x44, 0x33, 0x22, 0x11, 0xfe, 0xff, 0xff, 0xff,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                            0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(bytesOf(mem), expected);
}

TEST(DataStreams, ReadsLittleEndianAndSignExtends) {
    const std::uint8_t src[] = {0x01, 0x02, 0x03,  // U24
                                0xff, 0xff, 0xff,  // S24
                                0xff, 0xff, 0x7f,  // S24 positive
                                0x00, 0x80,        // S16
                                0x44, 0x33, 0x22, 0x11,
                                0xfe, 0xff, 0xff, 0xff,
                                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    quorb::MemoryInputStream mem(src, sizeof src);
    quorb::DataInputStream in(&mem);
    EXPECT_EQ(in.readU24(), 0x030201u);
    // The top bit of the third byte decides the sign: ff ff ff becomes -1, while ff ff 7f stays
    // 0x7fffff.
    EXPECT_EQ(in.readS24(), -1);
    EXPECT_EQ(in.readS24(), 0x7fffff);
    // Bytes 00 80 form 0x8000, the most negative 16-bit value.
    EXPECT_EQ(in.readS16(), -32768);
    EXPECT_EQ(in.readU32(), 0x11223344u);
    EXPECT_EQ(in.readS32(), -2);
    EXPECT_EQ(in.readU64(), 0x1122334455667788ull);
    EXPECT_EQ(in.readS64(), -1);
    EXPECT_EQ(in.available(), 0);
}

TEST(DataStreams, ShortReadThrowsEofAndConsumesWhatWasThere) {
    const std::uint8_t src[] = {1, 2, 3};
    quorb::MemoryInputStream mem(src, sizeof src);
    quorb::DataInputStream in(&mem);
    expectThrowWith<quorb::Eof>([&] { in.readU32(); }, "DataInputStream::readFully(): not enough data");
    // The three available bytes were consumed by the failed read, so the stream sits at its end
    // and the next read also fails.
    EXPECT_EQ(mem.tell(), 3);
    EXPECT_THROW(in.readU8(), quorb::Eof);
}

TEST(DataStreams, StringLengthPrefixes) {
    struct Case {
        std::size_t length;
        Bytes prefix;
    };
    // Lengths up to 254 take one byte. From 255 on, a 0xff marker is followed by the length as 32
    // bits, little-endian: 70000 is 0x00011170, hence 70 11 01 00.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {254, {0xfe}},
        {255, {0xff, 0xff, 0x00, 0x00, 0x00}},
        {256, {0xff, 0x00, 0x01, 0x00, 0x00}},
        {70000, {0xff, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        // Filling with i * 7 puts a zero at index 0 and varied bytes elsewhere, so a copy that
        // stopped at NUL would fail.
        for (std::size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>(i * 7);
        quorb::MemoryOutputStream mem;
        quorb::DataOutputStream out(&mem);
        out.writeString(text);
        Bytes written = bytesOf(mem);
        ASSERT_EQ(written.size(), c.prefix.size() + c.length);
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), written.begin()));

        quorb::MemoryInputStream src(written.data(), written.size());
        quorb::DataInputStream in(&src);
        EXPECT_EQ(in.readString(), text);
        EXPECT_EQ(src.available(), 0);
    }
}

TEST(DataStreams, StringTooLongIsRefusedBeforeItsBytes) {
    // The marker is followed by the length 0x10000000, which readString refuses as too long.
    const std::uint8_t src[] = {0xff, 0x00, 0x00, 0x00, 0x10, 'a', 'b'};
    quorb::MemoryInputStream mem(src, sizeof src);
    quorb::DataInputStream in(&mem);
    expectThrowWith<quorb::Overflow>([&] { in.readString(); },
                                     "BigEndianDataInputStream::readString(): string too long");
    // Five bytes were read, the marker and the length only; the two bytes after them are left in
    // the stream.
    EXPECT_EQ(mem.tell(), 5);
}

TEST(DataStreams, StringShorterThanItsLengthThrowsEof) {
    // The largest allowed length with almost nothing behind it: fails on the
    // missing bytes, without committing memory for the claimed length first.
    const std::uint8_t src[] = {0xff, 0xff, 0xff, 0xff, 0x0f, 'a', 'b'};
    quorb::MemoryInputStream mem(src, sizeof src);
    quorb::DataInputStream in(&mem);
    EXPECT_THROW(in.readString(), quorb::Eof);
    // A one-byte length of 3 with only two bytes behind it fails the same way.
    const std::uint8_t shortOne[] = {3, 'a', 'b'};
    quorb::MemoryInputStream mem2(shortOne, sizeof shortOne);
    quorb::DataInputStream in2(&mem2);
    EXPECT_THROW(in2.readString(), quorb::Eof);
}

// --- memory input stream -------------------------------------------------

TEST(MemoryInputStream, ReadsUpToTheEnd) {
    const std::uint8_t src[] = {1, 2, 3, 4, 5};
    // A MemoryRegion of pointer and size works like the two separate arguments.
    quorb::MemoryInputStream mem(quorb::MemoryRegion{src, sizeof src});
    std::uint8_t got[8] = {};
    EXPECT_EQ(mem.read(got, 3), 3);
    EXPECT_EQ(mem.available(), 2);
    // Only two of the eight bytes asked for remain, so read returns 2 and writes 4 and 5 into
    // got[0] and got[1].
    EXPECT_EQ(mem.read(got, 8), 2);
    EXPECT_EQ(got[1], 5);
    // At the end, read returns 0 rather than throwing; a zero length also gives 0, while a
    // negative one throws.
    EXPECT_EQ(mem.read(got, 8), 0);
    EXPECT_EQ(mem.read(got, 0), 0);
    expectThrowWith<quorb::InvalidArgument>([&] { mem.read(got, -1); },
                                            "MemoryInputStream::read(): invalid argument aLen");
}

TEST(MemoryInputStream, SeekLimits) {
    const std::uint8_t src[] = {1, 2, 3, 4};
    quorb::MemoryInputStream mem(src, sizeof src);
    // Seeking to the size, one past the last byte, is allowed and leaves nothing available.
    EXPECT_EQ(mem.seek(4), 4);
    EXPECT_EQ(mem.available(), 0);
    EXPECT_EQ(mem.seek64(1), 1);
    expectThrowWith<quorb::InvalidArgument>([&] { mem.seek(5); },
                                            "MemoryInputStream::seek(): invalid argument aPos");
    expectThrowWith<quorb::InvalidArgument>([&] { mem.seek(-1); },
                                            "MemoryInputStream::seek(): invalid argument aPos");
    expectThrowWith<quorb::InvalidArgument>([&] { mem.seek64(5); },
                                            "MemoryInputStream::seek64(): invalid argument aPos");
    EXPECT_EQ(mem.tell(), 1);  // failed seeks left the position alone
}

TEST(MemoryInputStream, TellBeyond31BitsOverflows) {
    // Only positions are exercised; nothing is read from the oversized region.
    const std::uint8_t src[1] = {};
    // The claimed size is 2^32 bytes; available() returns an int and is capped at 0x7fffffff from
    // position 0.
    quorb::MemoryInputStream mem(src, std::uint64_t{1} << 32);
    EXPECT_EQ(mem.available(), 0x7fffffff);
    mem.seek64(0x7fffffff);
    EXPECT_EQ(mem.tell(), 0x7fffffff);
    mem.seek64(std::int64_t{1} << 31);
    // At position 2^31 the 32-bit tell throws Overflow, while tell64 still gives the true
    // position.
    expectThrowWith<quorb::Overflow>([&] { mem.tell(); }, "MemoryInputStream::tell(): position out of range");
    EXPECT_EQ(mem.tell64(), std::int64_t{1} << 31);
}

TEST(MemoryInputStream, CloseForgetsAndSetBufferRewinds) {
    const std::uint8_t a[] = {1, 2, 3};
    const std::uint8_t b[] = {9};
    quorb::MemoryInputStream mem(a, sizeof a);
    std::uint8_t got[4];
    mem.read(got, 2);
    // After close the stream has no data: available is 0 and read returns 0, with no exception.
    mem.close();
    EXPECT_EQ(mem.available(), 0);
    EXPECT_EQ(mem.read(got, 4), 0);
    // setBuffer attaches a new region and rewinds to position 0.
    mem.setBuffer(b, sizeof b);
    EXPECT_EQ(mem.tell(), 0);
    EXPECT_EQ(mem.read(got, 4), 1);
    EXPECT_EQ(got[0], 9);
}

// --- growing memory output stream ----------------------------------------

TEST(MemoryOutputStream, CapacityDoublesFromSixteen) {
    const Bytes src(200, 0x5a);
    struct Case {
        std::vector<int> writes;
        std::uint64_t capacity;
    };
    // Capacity stays 0 until a byte is written, then starts at 16 and doubles until the total
    // fits. For example, 100 bytes go 16, 32, 64, 128, and three writes of 40 end at 128 because
    // 80 exceeds 64.
    const Case cases[] = {
        {{}, 0}, {{0}, 0}, {{1}, 16}, {{16}, 16}, {{17}, 32}, {{100}, 128}, {{16, 1}, 32}, {{40, 40, 40}, 128},
    };
    for (const Case& c : cases) {
        quorb::MemoryOutputStream mem;
        std::uint64_t total = 0;
        for (int n : c.writes) {
            mem.write(src.data(), n);
            total += static_cast<std::uint64_t>(n);
        }
        EXPECT_EQ(mem.getCapacity(), c.capacity);
        EXPECT_EQ(mem.getSize(), total);
    }
}

TEST(MemoryOutputStream, OverwriteAfterSeekKeepsSize) {
    quorb::MemoryOutputStream mem;
    const std::uint8_t abc[] = {'a', 'b', 'c', 'd'};
    mem.write(abc, 4);
    // Seeking back and writing overwrites in place; the size stays 4 because the write ends inside
    // the written bytes.
    EXPECT_EQ(mem.seek(1), 1);
    mem.write("X", 1);
    EXPECT_EQ(mem.tell(), 2);
    EXPECT_EQ(bytesOf(mem), (Bytes{'a', 'X', 'c', 'd'}));
    // The size, not the capacity, bounds a seek; failed seeks and writes leave size and position
    // as they were.
    EXPECT_EQ(mem.seek(4), 4);
    expectThrowWith<quorb::InvalidArgument>([&] { mem.seek(5); },
                                            "MemoryOutputStream::seek(): invalid argument aPos");
    expectThrowWith<quorb::InvalidArgument>([&] { mem.seek64(-1); },
                                            "MemoryOutputStream::seek64(): invalid argument aPos");
    expectThrowWith<quorb::InvalidArgument>([&] { mem.write(abc, -1); },
                                            "MemoryOutputStream::write(): invalid argument aLen");
    EXPECT_EQ(mem.getSize(), 4u);
    EXPECT_EQ(mem.tell64(), 4);
}

TEST(MemoryOutputStream, ResetKeepsTheBuffer) {
    quorb::MemoryOutputStream mem;
    const Bytes src(20, 1);
    mem.write(src.data(), 20);
    const std::uint8_t* before = mem.getBuffer();
    // Reset empties the stream but keeps the 32-byte allocation made for the 20-byte write, so the
    // next write uses the same buffer.
    mem.reset();
    EXPECT_EQ(mem.getSize(), 0u);
    EXPECT_EQ(mem.tell(), 0);
    EXPECT_EQ(mem.getCapacity(), 32u);
    mem.write(src.data(), 5);
    EXPECT_EQ(mem.getBuffer(), before);
    EXPECT_EQ(mem.getSize(), 5u);
}

// --- fixed memory output stream ------------------------------------------

TEST(FixedMemoryOutputStream, RefusesWhatDoesNotFitWithoutPartialWrite) {
    std::uint8_t buf[4] = {0, 0, 0, 0};
    quorb::FixedMemoryOutputStream fixed(buf, sizeof buf);
    const std::uint8_t src[] = {1, 2, 3, 4};
    fixed.write(src, 2);
    // Three bytes at position 2 in a four-byte buffer would overrun, so nothing is written: buf[2]
    // stays 0, and size and position stay 2.
    expectThrowWith<quorb::Overflow>([&] { fixed.write(src, 3); }, "FixedMemoryOutputStream::write(): buffer full");
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(fixed.getSize(), 2u);
    EXPECT_EQ(fixed.tell(), 2);
    fixed.write(src, 2);
    EXPECT_EQ(fixed.getSize(), 4u);
    expectThrowWith<quorb::Overflow>([&] { fixed.write(src, 1); }, "FixedMemoryOutputStream::write(): buffer full");
    expectThrowWith<quorb::InvalidArgument>([&] { fixed.write(src, -1); }, "aLen");
    // Index 3 holds the 2 from the second two-byte write; none of the refused writes changed it.
    EXPECT_EQ(buf[3], 2);
}

TEST(FixedMemoryOutputStream, SeekWithinWrittenBytes) {
    std::uint8_t buf[8] = {};
    quorb::FixedMemoryOutputStream fixed(buf, sizeof buf);
    // Nothing written yet: the size bounds a seek, not the capacity.
    expectThrowWith<quorb::InvalidArgument>([&] { fixed.seek(1); },
                                            "FixedMemoryOutputStream::seek(): invalid argument aPos");
    quorb::DataOutputStream out(&fixed);
    // The filter's seek is forwarded to the fixed stream, which holds bytes 1, 2, 3, 4; writing 9
    // at position 1 overwrites one byte and keeps the size at 4.
    out.writeU32(0x04030201);
    EXPECT_EQ(out.seek(1), 1);
    out.writeU8(9);
    EXPECT_EQ(fixed.getSize(), 4u);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(buf[2], 3);
    // Position 5 lies past the four written bytes, although the eight-byte buffer could hold it.
    expectThrowWith<quorb::InvalidArgument>([&] { fixed.seek64(5); },
                                            "FixedMemoryOutputStream::seek64(): invalid argument aPos");
    fixed.reset();
    EXPECT_EQ(fixed.getSize(), 0u);
    EXPECT_EQ(fixed.tell64(), 0);
}

}  // namespace

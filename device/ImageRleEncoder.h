// The pad's run-length code for monochrome images (image mode 0xFF).
//
// Pixels are bits, bit 7 of each byte first. The decoder keeps a last run
// colour, 0 at the start. Code bytes:
//   0x00-0xC0  a run of that many pixels of the colour opposite to the last run
//              colour, which then becomes the last run colour (0x00 only flips)
//   0xC1       192 more pixels of the last run colour
//   0xC2-0xFE  literal: the next (code - 0xC1) bytes are image bytes
//   0xFF d l   copy l + 3 bytes of the decoded image, starting l + 3 + d back
// A literal or a copy starts at a byte boundary; when runs end inside a byte,
// the rest of that byte is 0 bits. Literals and copies leave the colour alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Room that grows to the largest size asked and is kept for the next use, left unset: the
// encoder's tables, reused from one image to the next instead of fresh memory each time.
template <typename T>
class ImageRleScratch {
public:
    T* reserve(std::size_t count) {
        if (count > m_capacity) {
            m_data.reset(new T[count]);
            m_capacity = count;
        }
        return m_data.get();
    }

private:
    std::unique_ptr<T[]> m_data;
    std::size_t m_capacity = 0;
};

// Longest candidate of the copy search at one position.
struct ImageRleMatch {
    uint32_t length = 0;    // bytes; 0 when there is none
    uint32_t distance = 0;  // bytes between the end of the source and the position
};

// The copy search over one input, asked at increasing positions. Every earlier position is
// filed under a hash of its first three bytes, and a copy needs those three bytes equal, so
// a search visits only the sources of its own bucket, in increasing order: the same sources
// that matter in a scan of the whole window, and with the same result.
class ImageRleMatchFinder {
public:
    ImageRleMatchFinder() = default;
    ImageRleMatchFinder(const uint8_t* input, uint32_t length) { reset(input, length); }
    // Starts over on `input`, with the tables of the inputs before.
    void reset(const uint8_t* input, uint32_t length);

    // The longest copy at `pos`; among equal lengths the earliest source wins. `pos` must not
    // be below that of the previous call. Only copies longer than `longerThan` bytes are
    // looked for (none: length 0), so a caller that can use no shorter one stops early.
    ImageRleMatch find(uint32_t pos, uint32_t longerThan = 0);

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t bucket(uint32_t pos) const;
    // The bucket of the three bytes `key` holds, the first of them in bits 16-23.
    uint32_t bucketOf(uint32_t key) const;
    // Bytes in common from `source` and from `pos`, at most `cap`; the repeats at each and
    // pos's first byte as the search has them.
    uint32_t matchLength(uint32_t source, uint32_t pos, uint32_t cap, uint32_t atSource, uint32_t atPos,
                         uint8_t firstAtPos) const;

    const uint8_t* m_input = nullptr;
    uint32_t m_length = 0;
    uint32_t m_bucketBits = 8;
    uint32_t m_buckets = 256;  // 1 << m_bucketBits
    static constexpr uint32_t kHashFactor = 2654435761u;
    // Per position: both read at once, where one table for each would mean a checked
    // access for each in the sanitizer builds that fuzz this.
    struct Link {
        uint32_t next;     // the next position of the same bucket, or kNone
        uint32_t repeats;  // how often the byte there repeats from there (itself included)
    };
    Link* m_links = nullptr;
    // Per bucket, its first position not yet left behind by the window.
    uint32_t* m_first = nullptr;
    ImageRleScratch<uint32_t> m_firstRoom;
    ImageRleScratch<Link> m_linksRoom;
};

// The state of one encoding. Planning walks the input once and picks runs,
// literals or copies per span; emitting turns the plan into code bytes.
class ImageRleEncoder {
public:
    // Code limits of the format.
    static constexpr uint32_t kMaxRun = 192;
    static constexpr uint32_t kMaxLiteral = 61;
    static constexpr uint32_t kMinCopy = 3;
    static constexpr uint32_t kMaxCopy = 258;
    static constexpr uint32_t kMaxDistance = 255;
    static constexpr uint32_t kSearchWindow = 513;
    // Inputs beyond this many bytes are refused so that pixel counts fit 32 bits.
    static constexpr uint64_t kMaxInputBytes = 0x0FFFFFFF;

    enum TokenKind : uint32_t { eRuns = 0, eLiteral = 1, eCopy = 2 };
    struct Token {
        uint32_t length;  // bytes
        uint32_t kind;
        uint32_t distance;  // copies: as the search found it
    };

    // Appends the code of widthBits / 8 x height bytes to `out`; false (and
    // `out` unchanged) for a null input, a width of 0 or not a multiple of 8,
    // a height of 0, an input too long, or a plan that cannot be emitted.
    bool encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t widthBits, uint32_t height);

    // Copy search over `input` at `pos` (earliest source wins among equals), for a single
    // position; an encoding keeps one ImageRleMatchFinder for all of them.
    static ImageRleMatch findMatch(const uint8_t* input, uint32_t length, uint32_t pos);

private:
    struct BytePosition {
        uint32_t run;     // run holding the byte's first pixel
        uint32_t offset;  // pixels of that run before it
        uint32_t last;    // run holding the byte's last pixel
    };

    uint8_t runColour(uint32_t run) const { return static_cast<uint8_t>((run & 1) ^ m_firstColour); }
    void buildRuns();
    // A run that starts a span at byte `pos` is coded after a run of the
    // other colour: the last run colour the decoder then holds.
    uint8_t freshRunState(uint32_t pos) const { return runColour(m_bytePositions[pos].run) ^ 1; }
    // The run holding the last pixel before byte `end`.
    uint32_t runBefore(uint32_t end) const { return m_bytePositions[end - 1].last; }
    // Runs that the pixels of bytes [start, end) reach into; for fewer than 192 pixels, what
    // they cost as runs from a fresh start.
    uint32_t runsTouched(uint32_t start, uint32_t end) const {
        return runBefore(end) - m_bytePositions[start].run + 1;
    }
    void plan();
    bool emit();
    void emitRuns(uint32_t start, uint32_t end);
    void emitPiece(uint8_t colour, uint64_t length);
    void emitLiteral(uint32_t start, uint32_t end);

    std::vector<uint8_t>* m_output = nullptr;
    std::vector<uint8_t> m_code;
    // Pixels per run, in order; as many as the input has runs.
    uint32_t* m_runs = nullptr;
    ImageRleScratch<uint32_t> m_runsRoom;
    // One per input byte, each written before it is read.
    BytePosition* m_bytePositions = nullptr;
    ImageRleScratch<BytePosition> m_bytePositionsRoom;
    ImageRleMatchFinder m_finder;
    std::vector<Token> m_tokens;
    const uint8_t* m_input = nullptr;
    const uint8_t* m_inputEnd = nullptr;
    uint32_t m_inputLength = 0;
    uint8_t m_firstColour = 0;
    uint8_t m_lastRunColour = 0;
    // Sum of the costs of runs 0..k-1, each coded after a run of the other
    // colour: makes every run cost a constant-time question.
    uint64_t* m_runCostPrefix = nullptr;
    ImageRleScratch<uint64_t> m_runCostPrefixRoom;
};

// One encoding of width / 8 x height bytes into `out` (replaced).
bool qxrle_encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t width, uint32_t height);

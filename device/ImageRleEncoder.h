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

#include <cstdint>
#include <memory>
#include <vector>

// Longest candidate of the copy search at one position.
struct ImageRleMatch {
    uint32_t length = 0;    // bytes; 0 when there is none
    uint32_t distance = 0;  // bytes between the end of the source and the position
};

// The copy search over one input, asked at increasing positions. A copy needs its first three
// bytes equal, so every position is chained to the next one whose three bytes have the same
// hash; a search walks only its own chain inside the window, oldest first, as a scan of the
// whole window would meet the sources that matter.
class ImageRleMatchFinder {
public:
    ImageRleMatchFinder(const uint8_t* input, uint32_t length);

    // The longest copy at `pos` that is longer than `longerThan` bytes (none: length 0); among
    // equal lengths the earliest source wins. `pos` must not be below that of the call before.
    ImageRleMatch find(uint32_t pos, uint32_t longerThan = 0);

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t hashAt(uint32_t pos) const;

    const uint8_t* m_input;
    uint32_t m_length;
    uint32_t m_hashBits;
    std::vector<uint32_t> m_next;    // per position: the next one of the same hash, or kNone
    std::vector<uint32_t> m_oldest;  // per hash: its first position not yet behind the window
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

    // Appends the code of widthBits / 8 x height bytes to `out`; false (and
    // `out` unchanged) for a null input, a width of 0 or not a multiple of 8,
    // a height of 0, an input too long, or a plan that cannot be emitted.
    bool encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t widthBits, uint32_t height);

    // Copy search over `input` at `pos` alone (earliest source wins among equals).
    static ImageRleMatch findMatch(const uint8_t* input, uint32_t length, uint32_t pos);

private:
    enum Kind { eRuns, eLiteral, eCopy };
    struct Token {
        uint32_t length;  // bytes
        Kind kind;
        uint32_t distance;  // copies only
    };
    // The runs the pixels of one byte lie in.
    struct ByteRuns {
        uint32_t first;  // the run holding the byte's first pixel
        uint32_t last;   // the run holding its last pixel
    };

    uint8_t runColour(uint32_t run) const { return static_cast<uint8_t>((run & 1) ^ m_firstColour); }
    // A run that starts a span at byte `pos` is coded after a run of the
    // other colour: the last run colour the decoder then holds.
    uint8_t freshRunState(uint32_t pos) const { return runColour(m_byteRuns[pos].first) ^ 1; }
    void buildRuns();
    // Run code bytes for the pixels of bytes [start, end) when the last run
    // colour is `state` at the beginning, short last piece included.
    uint64_t runCost(uint32_t start, uint32_t end, uint8_t state) const;
    Token planSpan(uint32_t pos, ImageRleMatchFinder& finder) const;
    bool emit(std::vector<uint8_t>& code) const;
    void emitRuns(std::vector<uint8_t>& code, uint8_t& lastRunColour, uint32_t start, uint32_t end) const;

    const uint8_t* m_input = nullptr;
    uint32_t m_length = 0;
    uint8_t m_firstColour = 0;
    // Run k covers the pixels from m_runStart[k] up to m_runStart[k + 1], for k below m_runs;
    // m_runStart[m_runs] is the number of pixels.
    std::unique_ptr<uint32_t[]> m_runStart;
    uint32_t m_runs = 0;
    std::unique_ptr<ByteRuns[]> m_byteRuns;  // one per input byte
    // Sum of the costs of runs 0..k-1, each coded after a run of the other
    // colour: makes every run cost a constant-time question.
    std::vector<uint64_t> m_runCostPrefix;
    std::vector<Token> m_tokens;
};

// One encoding of width / 8 x height bytes into `out` (replaced).
bool qxrle_encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t width, uint32_t height);

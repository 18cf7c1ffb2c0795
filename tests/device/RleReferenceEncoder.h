// The run-length encoder as it was before its copy search was indexed, kept unchanged as
// the reference that the current encoder must equal byte for byte. Only the tests use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rle_reference {

// Longest candidate of the copy search at one position.
struct Match {
    uint32_t length = 0;    // bytes; 0 when there is none
    uint32_t distance = 0;  // bytes between the end of the source and the position
};

// The state of one encoding. Planning walks the input once and picks runs,
// literals or copies per span; emitting turns the plan into code bytes.
class Encoder {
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
    };

    // Appends the code of widthBits / 8 x height bytes to `out`; false (and
    // `out` unchanged) for a null input, a width of 0 or not a multiple of 8,
    // a height of 0, an input too long, or a plan that cannot be emitted.
    bool encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t widthBits, uint32_t height);

    // Copy search over `input` at `pos` (earliest source wins among equals).
    static Match findMatch(const uint8_t* input, uint32_t length, uint32_t pos);

private:
    struct BytePosition {
        uint32_t run;     // run holding the byte's first pixel
        uint32_t offset;  // pixels of that run before it
    };

    uint8_t runColour(uint32_t run) const { return static_cast<uint8_t>((run & 1) ^ m_firstColour); }
    void buildRuns();
    // A run that starts a span at byte `pos` is coded after a run of the
    // other colour: the last run colour the decoder then holds.
    uint8_t freshRunState(uint32_t pos) const { return runColour(m_bytePositions[pos].run) ^ 1; }
    // Run code bytes for the pixels of bytes [start, end) when the last run
    // colour is `state` at the beginning, short last piece included.
    uint64_t runCost(uint32_t start, uint32_t end, uint8_t state) const;
    void plan();
    bool emit();
    void emitRuns(uint32_t start, uint32_t end);
    void emitPiece(uint8_t colour, uint64_t length);
    void emitLiteral(uint32_t start, uint32_t end);

    std::vector<uint8_t>* m_output = nullptr;
    std::vector<uint32_t> m_runs;
    std::vector<BytePosition> m_bytePositions;
    std::vector<Token> m_tokens;
    const uint8_t* m_input = nullptr;
    const uint8_t* m_inputEnd = nullptr;
    uint32_t m_inputLength = 0;
    uint8_t m_firstColour = 0;
    uint8_t m_lastRunColour = 0;
    // Sum of the costs of runs 0..k-1, each coded after a run of the other
    // colour: makes every run cost a constant-time question.
    std::vector<uint64_t> m_runCostPrefix;
};

constexpr uint8_t kCodeRunMore = 0xC1;  // 192 more pixels of the last colour
constexpr uint8_t kCodeCopy = 0xFF;

// Code bytes of a piece of `length` > 0 pixels of the colour the last run
// already has: 0xC1 per 192 pixels, then 0x00 and the rest when any is left.
inline uint64_t sameColourCost(uint64_t length) {
    return length / Encoder::kMaxRun + (length % Encoder::kMaxRun ? 2 : 0);
}

// Code bytes of a piece of `length` > 0 pixels of the other colour.
inline uint64_t otherColourCost(uint64_t length) {
    if (length <= Encoder::kMaxRun) return 1;
    return 1 + sameColourCost(length - Encoder::kMaxRun);
}

// Every piece leaves its own colour as the last run colour.
inline uint64_t pieceCost(uint8_t colour, uint64_t length, uint8_t state) {
    return colour == state ? sameColourCost(length) : otherColourCost(length);
}

inline Match Encoder::findMatch(const uint8_t* input, uint32_t length, uint32_t pos) {
    Match best;
    if (pos >= length) return best;
    const uint32_t left = length - pos;
    const uint32_t first = pos > kSearchWindow ? pos - kSearchWindow : 0;
    for (uint32_t s = first; s + kMinCopy <= pos; ++s) {
        // The cap shrinks as the source nears pos, so once it cannot beat the
        // best no later source can.
        const uint32_t cap = std::min({kMaxCopy, pos - s, left});
        if (cap <= best.length || cap < kMinCopy) break;
        uint32_t m = 0;
        while (m < cap && input[s + m] == input[pos + m]) ++m;
        if (m < kMinCopy || m <= best.length) continue;
        const uint32_t d = pos - (s + m);
        if (d <= kMaxDistance) {
            best.length = m;
            best.distance = d;
        }
    }
    return best;
}

inline void Encoder::buildRuns() {
    m_runs.clear();
    m_bytePositions.assign(m_inputLength, BytePosition{0, 0});
    m_firstColour = (m_input[0] & 0x80) ? 1 : 0;
    uint8_t colour = m_firstColour;
    uint32_t run = 0;
    uint32_t runLength = 0;
    for (uint32_t i = 0; i < m_inputLength; ++i) {
        const uint8_t byte = m_input[i];
        for (int bit = 7; bit >= 0; --bit) {
            const uint8_t pixel = (byte >> bit) & 1;
            if (pixel != colour) {
                m_runs.push_back(runLength);
                ++run;
                runLength = 0;
                colour = pixel;
            }
            if (bit == 7) m_bytePositions[i] = BytePosition{run, runLength};
            ++runLength;
        }
    }
    m_runs.push_back(runLength);

    m_runCostPrefix.assign(m_runs.size() + 1, 0);
    for (std::size_t k = 0; k < m_runs.size(); ++k)
        m_runCostPrefix[k + 1] = m_runCostPrefix[k] + otherColourCost(m_runs[k]);
}

inline uint64_t Encoder::runCost(uint32_t start, uint32_t end, uint8_t state) const {
    if (start >= end) return 0;
    const uint32_t firstRun = m_bytePositions[start].run;
    const uint32_t firstOffset = m_bytePositions[start].offset;
    // The run holding the last pixel before `end`, and how much of it lies there.
    uint32_t lastRun;
    uint64_t lastLength;
    if (end < m_inputLength && m_bytePositions[end].offset > 0) {
        lastRun = m_bytePositions[end].run;
        lastLength = m_bytePositions[end].offset;
    } else {
        lastRun = end < m_inputLength ? m_bytePositions[end].run - 1 : static_cast<uint32_t>(m_runs.size() - 1);
        lastLength = m_runs[lastRun];
    }
    if (firstRun == lastRun) return pieceCost(runColour(firstRun), lastLength - firstOffset, state);
    uint64_t cost = pieceCost(runColour(firstRun), m_runs[firstRun] - firstOffset, state);
    cost += m_runCostPrefix[lastRun] - m_runCostPrefix[firstRun + 1];
    cost += otherColourCost(lastLength);
    return cost;
}

inline void Encoder::plan() {
    m_tokens.clear();
    const uint32_t length = m_inputLength;
    uint32_t pos = 0;
    while (pos < length) {
        const uint8_t state = freshRunState(pos);
        const uint32_t limit = std::min(kMaxLiteral, length - pos);
        const Match candidate = findMatch(m_input, length, pos);

        // Grow while runs cost exactly what a literal of the same bytes would.
        uint32_t n = 1;
        bool runsCheaper = false;
        while (n < limit) {
            const uint64_t cost = runCost(pos, pos + n, state);
            if (cost != n + 1) {
                runsCheaper = cost < n + 1;
                break;
            }
            ++n;
        }

        uint32_t kind;
        uint64_t otherCost;
        if (runsCheaper) {
            kind = eRuns;
            uint64_t previous = runCost(pos, pos + n, state);
            while (pos + n + 1 <= length) {
                const uint64_t next = runCost(pos, pos + n + 1, state);
                if (next < previous || next - previous > 1) break;
                previous = next;
                ++n;
            }
            otherCost = uint64_t{n} + 1;
        } else {
            kind = eLiteral;
            while (n < limit) {
                const uint32_t rest = length - (pos + n);
                if (rest >= 3 && runCost(pos + n, pos + n + 3, freshRunState(pos + n)) < 2) break;
                if (rest < 4 || runCost(pos + n, pos + n + 4, freshRunState(pos + n)) > 2)
                    ++n;
                else
                    break;
            }
            otherCost = runCost(pos, pos + n, state);
        }

        if (candidate.length > n && otherCost >= 3) {
            n = candidate.length;
            kind = eCopy;
        }
        m_tokens.push_back(Token{n, kind});
        pos += n;
    }
}

inline void Encoder::emitPiece(uint8_t colour, uint64_t length) {
    std::vector<uint8_t>& out = *m_output;
    while (length > 0) {
        if (colour == m_lastRunColour && length >= kMaxRun) {
            out.push_back(kCodeRunMore);
            length -= kMaxRun;
        } else if (colour == m_lastRunColour) {
            out.push_back(0x00);
            m_lastRunColour ^= 1;
        } else if (length > kMaxRun) {
            out.push_back(static_cast<uint8_t>(kMaxRun));
            length -= kMaxRun;
            m_lastRunColour = colour;
        } else {
            out.push_back(static_cast<uint8_t>(length));
            length = 0;
            m_lastRunColour = colour;
        }
    }
}

inline void Encoder::emitRuns(uint32_t start, uint32_t end) {
    uint32_t run = m_bytePositions[start].run;
    uint64_t offset = m_bytePositions[start].offset;
    uint64_t remaining = uint64_t{end - start} * 8;
    while (remaining > 0) {
        const uint64_t piece = std::min<uint64_t>(m_runs[run] - offset, remaining);
        const uint8_t colour = runColour(run);
        // The decoder fills the rest of a byte with 0 bits by itself.
        if (piece == remaining && colour == 0 && piece < 8) break;
        emitPiece(colour, piece);
        remaining -= piece;
        ++run;
        offset = 0;
    }
}

inline void Encoder::emitLiteral(uint32_t start, uint32_t end) {
    std::vector<uint8_t>& out = *m_output;
    while (start < end) {
        const uint32_t count = std::min(kMaxLiteral, end - start);
        out.push_back(static_cast<uint8_t>(kCodeRunMore + count));
        out.insert(out.end(), m_input + start, m_input + start + count);
        start += count;
    }
}

inline bool Encoder::emit() {
    m_lastRunColour = 0;
    uint32_t pos = 0;
    std::size_t i = 0;
    while (i < m_tokens.size()) {
        const Token token = m_tokens[i];
        if (token.kind == eCopy) {
            const Match match = findMatch(m_input, m_inputLength, pos);
            if (match.length != token.length || match.distance > kMaxDistance || token.length < kMinCopy ||
                token.length > kMaxCopy || token.length > m_inputLength - pos)
                return false;
            m_output->push_back(kCodeCopy);
            m_output->push_back(static_cast<uint8_t>(match.distance));
            m_output->push_back(static_cast<uint8_t>(token.length - kMinCopy));
            pos += token.length;
            ++i;
            continue;
        }
        // Neighbouring tokens of the same kind form one span.
        uint64_t end = pos;
        while (i < m_tokens.size() && m_tokens[i].kind == token.kind) end += m_tokens[i++].length;
        if (end > m_inputLength) return false;
        if (token.kind == eRuns)
            emitRuns(pos, static_cast<uint32_t>(end));
        else
            emitLiteral(pos, static_cast<uint32_t>(end));
        pos = static_cast<uint32_t>(end);
    }
    return pos == m_inputLength;
}

inline bool Encoder::encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t widthBits, uint32_t height) {
    if (!input || widthBits == 0 || widthBits % 8 != 0 || height == 0) return false;
    const uint64_t length = uint64_t{widthBits / 8} * height;
    if (length > kMaxInputBytes) return false;

    std::vector<uint8_t> code;
    m_output = &code;
    m_input = input;
    m_inputLength = static_cast<uint32_t>(length);
    m_inputEnd = input + m_inputLength;
    m_tokens.clear();
    m_lastRunColour = 0;

    buildRuns();
    plan();
    const bool ok = emit();
    m_output = nullptr;
    if (!ok) return false;
    out.insert(out.end(), code.begin(), code.end());
    return true;
}


inline bool encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t width, uint32_t height) {
    out.clear();
    Encoder encoder;
    return encoder.encode(out, input, width, height);
}

}  // namespace rle_reference

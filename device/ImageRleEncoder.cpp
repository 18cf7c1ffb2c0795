#include "device/ImageRleEncoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint8_t kCodeRunMore = 0xC1;  // 192 more pixels of the last colour
constexpr uint8_t kCodeCopy = 0xFF;
constexpr uint32_t kMaxRun = ImageRleEncoder::kMaxRun;

// Code bytes of a piece of `length` > 0 pixels of the colour the last run
// already has: 0xC1 per 192 pixels, then 0x00 and the rest when any is left.
uint64_t sameColourCost(uint64_t length) { return length / kMaxRun + (length % kMaxRun != 0 ? 2 : 0); }

// Code bytes of a piece of `length` > 0 pixels of the other colour: one code
// for up to 192 pixels, the rest then continues that colour.
uint64_t otherColourCost(uint64_t length) {
    if (length <= kMaxRun) return 1;
    return 1 + sameColourCost(length - kMaxRun);
}

// Every piece leaves its own colour as the last run colour.
uint64_t pieceCost(uint8_t colour, uint64_t length, uint8_t state) {
    return colour == state ? sameColourCost(length) : otherColourCost(length);
}

// Bit k set: pixel 7 - k of `byte` differs from the pixel before it (for bit 7, `lastPixel`, the
// last pixel of the byte before), so a run starts there.
uint32_t runStarts(uint32_t byte, uint32_t lastPixel) { return (byte ^ ((byte >> 1) | (lastPixel << 7))) & 0xFF; }

// How many bytes from the start `a` and `b` have in common, at most `cap`.
uint32_t commonLength(const uint8_t* a, const uint8_t* b, uint32_t cap) {
    // Blank areas make many copies of the longest length: the library settles those at once.
    if (std::memcmp(a, b, cap) == 0) return cap;
    uint32_t m = 0;
    while (m < cap && a[m] == b[m]) ++m;
    return m;
}

void emitLiteral(std::vector<uint8_t>& code, const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
        const uint32_t block = std::min(ImageRleEncoder::kMaxLiteral, count);
        code.push_back(static_cast<uint8_t>(kCodeRunMore + block));
        code.insert(code.end(), bytes, bytes + block);
        bytes += block;
        count -= block;
    }
}

// One piece of `length` pixels of `colour`, as runs.
void emitPiece(std::vector<uint8_t>& code, uint8_t& lastRunColour, uint8_t colour, uint64_t length) {
    while (length > 0) {
        if (colour == lastRunColour && length >= kMaxRun) {
            code.push_back(kCodeRunMore);
            length -= kMaxRun;
        } else if (colour == lastRunColour) {
            code.push_back(0x00);
            lastRunColour ^= 1;
        } else if (length > kMaxRun) {
            code.push_back(static_cast<uint8_t>(kMaxRun));
            length -= kMaxRun;
            lastRunColour = colour;
        } else {
            code.push_back(static_cast<uint8_t>(length));
            length = 0;
            lastRunColour = colour;
        }
    }
}

}  // namespace

inline uint32_t ImageRleMatchFinder::hashAt(uint32_t pos) const {
    const uint32_t key = uint32_t{m_input[pos]} << 16 | uint32_t{m_input[pos + 1]} << 8 | m_input[pos + 2];
    return (key * 2654435761u) >> (32 - m_hashBits);
}

ImageRleMatchFinder::ImageRleMatchFinder(const uint8_t* input, uint32_t length)
    : m_input(input), m_length(length), m_hashBits(8) {
    // About one hash per two positions, from 256 to 4096: a search looks only 513 positions
    // back, so more would only cost setting them up.
    while (m_hashBits < 12 && (1u << m_hashBits) < length / 2) ++m_hashBits;
    m_oldest.assign(std::size_t{1} << m_hashBits, kNone);
    if (length < ImageRleEncoder::kMinCopy) return;
    // Chained from the end, so that each hash's first entry is its earliest position.
    const uint32_t sources = length - ImageRleEncoder::kMinCopy + 1;
    m_next.resize(sources);
    for (uint32_t s = sources; s-- > 0;) {
        uint32_t& first = m_oldest[hashAt(s)];
        m_next[s] = first;
        first = s;
    }
}

ImageRleMatch ImageRleMatchFinder::find(uint32_t pos, uint32_t longerThan) {
    ImageRleMatch best;
    if (pos >= m_length || m_length - pos < ImageRleEncoder::kMinCopy) return best;
    const uint32_t maxLength = std::min(ImageRleEncoder::kMaxCopy, m_length - pos);
    // What a source must beat to count.
    uint32_t bestLength = std::max(longerThan, ImageRleEncoder::kMinCopy - 1);
    if (bestLength >= maxLength) return best;

    const uint32_t windowStart = pos > ImageRleEncoder::kSearchWindow ? pos - ImageRleEncoder::kSearchWindow : 0;
    // Positions only ever move on, so what falls behind the window is left behind for good.
    uint32_t& oldest = m_oldest[hashAt(pos)];
    uint32_t first = oldest;
    while (first != kNone && first < windowStart) first = m_next[first];
    oldest = first;

    for (uint32_t s = first; s != kNone && s + ImageRleEncoder::kMinCopy <= pos; s = m_next[s]) {
        // A copy reaches at most up to pos, so the later sources reach ever less: once one
        // cannot beat the best, none after it can.
        const uint32_t back = pos - s;
        const uint32_t cap = std::min(back, maxLength);
        if (cap <= bestLength) break;
        // Longer than the best, and ending at most 255 bytes before pos.
        uint32_t need = bestLength + 1;
        if (back > ImageRleEncoder::kMaxDistance + need) need = back - ImageRleEncoder::kMaxDistance;
        if (need > cap || m_input[s + need - 1] != m_input[pos + need - 1]) continue;
        const uint32_t m = commonLength(m_input + s, m_input + pos, cap);
        if (m < need) continue;
        bestLength = m;
        best.length = m;
        best.distance = back - m;
        if (m == maxLength) break;  // nothing later can be longer
    }
    return best;
}

ImageRleMatch ImageRleEncoder::findMatch(const uint8_t* input, uint32_t length, uint32_t pos) {
    return ImageRleMatchFinder(input, length).find(pos);
}

void ImageRleEncoder::buildRuns() {
    m_firstColour = (m_input[0] & 0x80) ? 1 : 0;
    m_byteRuns.reset(new ByteRuns[m_length]);
    // Room for a run at every pixel, and the end; only what is used gets written.
    m_runStart.reset(new uint32_t[std::size_t{m_length} * 8 + 1]);
    uint32_t* const runStart = m_runStart.get();
    runStart[0] = 0;
    uint32_t run = 0;  // the run of the pixel last looked at
    uint32_t lastPixel = m_firstColour;
    for (uint32_t i = 0; i < m_length; ++i) {
        const uint32_t byte = m_input[i];
        const uint32_t starts = runStarts(byte, lastPixel);
        lastPixel = byte & 1;
        if (starts == 0) {
            // The whole byte goes on with the run.
            m_byteRuns[i] = ByteRuns{run, run};
            continue;
        }
        m_byteRuns[i].first = run + (starts >> 7);
        // Each pixel's place is written as the next run's start; the count moves on to it
        // only where a run does start.
        for (uint32_t bit = 0; bit < 8; ++bit) {
            runStart[run + 1] = i * 8 + bit;
            run += (starts >> (7 - bit)) & 1;
        }
        m_byteRuns[i].last = run;
    }
    m_runs = run + 1;
    runStart[m_runs] = m_length * 8;

    m_runCostPrefix.resize(std::size_t{m_runs} + 1);
    m_runCostPrefix[0] = 0;
    for (uint32_t k = 0; k < m_runs; ++k)
        m_runCostPrefix[k + 1] = m_runCostPrefix[k] + otherColourCost(runStart[k + 1] - runStart[k]);
}

uint64_t ImageRleEncoder::runCost(uint32_t start, uint32_t end, uint8_t state) const {
    const uint32_t firstRun = m_byteRuns[start].first;
    const uint32_t lastRun = m_byteRuns[end - 1].last;
    const uint32_t startPixel = start * 8;
    const uint32_t endPixel = end * 8;
    const uint8_t colour = runColour(firstRun);
    if (firstRun == lastRun) return pieceCost(colour, endPixel - startPixel, state);
    // The rest of the first run, the runs between whole, and the start of the last run.
    return pieceCost(colour, m_runStart[firstRun + 1] - startPixel, state) + m_runCostPrefix[lastRun] -
           m_runCostPrefix[firstRun + 1] + otherColourCost(endPixel - m_runStart[lastRun]);
}

ImageRleEncoder::Token ImageRleEncoder::planSpan(uint32_t pos, ImageRleMatchFinder& finder) const {
    const uint8_t state = freshRunState(pos);
    const uint32_t limit = std::min(kMaxLiteral, m_length - pos);

    // Grow while runs cost exactly what a literal of the same bytes would.
    uint32_t n = 1;
    uint64_t cost = 0;
    while (n < limit) {
        cost = runCost(pos, pos + n, state);
        if (cost != n + 1) break;
        ++n;
    }

    Token token{0, eRuns, 0};
    uint64_t otherCost;  // what the bytes cost coded the other way
    if (n < limit && cost < n + 1) {
        // Runs, for as long as each further byte adds at most one code byte.
        while (pos + n < m_length) {
            const uint64_t longer = runCost(pos, pos + n + 1, state);
            if (longer < cost || longer - cost > 1) break;
            cost = longer;
            ++n;
        }
        otherCost = uint64_t{n} + 1;
    } else {
        // A literal, until the bytes ahead would go as cheaply as runs from a fresh start:
        // three bytes in one code, or four in two.
        token.kind = eLiteral;
        while (n < limit) {
            const uint32_t at = pos + n;
            const uint32_t rest = m_length - at;
            if (rest >= 3 && runCost(at, at + 3, freshRunState(at)) < 2) break;
            if (rest >= 4 && runCost(at, at + 4, freshRunState(at)) <= 2) break;
            ++n;
        }
        otherCost = runCost(pos, pos + n, state);
    }

    // A copy takes three code bytes: it replaces the span only when it is longer and the
    // span costs at least that.
    if (otherCost >= 3) {
        const ImageRleMatch copy = finder.find(pos, n);
        if (copy.length > n) return Token{copy.length, eCopy, copy.distance};
    }
    token.length = n;
    return token;
}

void ImageRleEncoder::emitRuns(std::vector<uint8_t>& code, uint8_t& lastRunColour, uint32_t start,
                               uint32_t end) const {
    const uint32_t endPixel = end * 8;
    uint32_t pixel = start * 8;
    for (uint32_t run = m_byteRuns[start].first; pixel < endPixel; ++run) {
        const uint32_t pieceEnd = std::min(m_runStart[run + 1], endPixel);
        const uint8_t colour = runColour(run);
        // The decoder fills the rest of a byte with 0 bits by itself.
        if (pieceEnd == endPixel && colour == 0 && pieceEnd - pixel < 8) break;
        emitPiece(code, lastRunColour, colour, pieceEnd - pixel);
        pixel = pieceEnd;
    }
}

bool ImageRleEncoder::emit(std::vector<uint8_t>& code) const {
    uint8_t lastRunColour = 0;
    uint32_t pos = 0;
    std::size_t i = 0;
    while (i < m_tokens.size()) {
        const Token token = m_tokens[i];
        if (token.kind == eCopy) {
            // Only a copy the decoder can carry out, of bytes that are there.
            const uint64_t back = uint64_t{token.length} + token.distance;
            if (token.distance > kMaxDistance || token.length < kMinCopy || token.length > kMaxCopy ||
                token.length > m_length - pos || back > pos ||
                std::memcmp(m_input + pos - back, m_input + pos, token.length) != 0)
                return false;
            code.push_back(kCodeCopy);
            code.push_back(static_cast<uint8_t>(token.distance));
            code.push_back(static_cast<uint8_t>(token.length - kMinCopy));
            pos += token.length;
            ++i;
            continue;
        }
        // Neighbouring tokens of the same kind form one span.
        uint64_t end = pos;
        while (i < m_tokens.size() && m_tokens[i].kind == token.kind) end += m_tokens[i++].length;
        if (end > m_length) return false;
        if (token.kind == eRuns)
            emitRuns(code, lastRunColour, pos, static_cast<uint32_t>(end));
        else
            emitLiteral(code, m_input + pos, static_cast<uint32_t>(end - pos));
        pos = static_cast<uint32_t>(end);
    }
    return pos == m_length;
}

bool ImageRleEncoder::encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t widthBits, uint32_t height) {
    if (!input || widthBits == 0 || widthBits % 8 != 0 || height == 0) return false;
    const uint64_t length = uint64_t{widthBits / 8} * height;
    if (length > kMaxInputBytes) return false;
    m_input = input;
    m_length = static_cast<uint32_t>(length);

    buildRuns();
    m_tokens.clear();
    ImageRleMatchFinder finder(m_input, m_length);
    for (uint32_t pos = 0; pos < m_length;) {
        m_tokens.push_back(planSpan(pos, finder));
        pos += m_tokens.back().length;
    }
    std::vector<uint8_t> code;
    if (!emit(code)) return false;
    out.insert(out.end(), code.begin(), code.end());
    return true;
}

bool qxrle_encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t width, uint32_t height) {
    out.clear();
    ImageRleEncoder encoder;
    return encoder.encode(out, input, width, height);
}

#include "device/ImageRleEncoder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kCodeRunMore = 0xC1;  // 192 more pixels of the last colour
constexpr uint8_t kCodeCopy = 0xFF;
// What a thread keeps room for: a 1280 x 800 monochrome frame (128,000 bytes) and a little more.
constexpr uint64_t kKeptEncoderBytes = 1u << 17;

// The costs below are asked for about every byte the planner looks at, so they are worked
// out by arithmetic, without a comparison (each one is traced in the fuzzing builds).

// Code bytes of a piece of `length` > 0 pixels of the colour the last run
// already has: 0xC1 per 192 pixels, then 0x00 and the rest when any is left.
uint64_t sameColourCost(uint64_t length) {
    constexpr uint64_t kRun = ImageRleEncoder::kMaxRun;
    // (rest + 191) / 192: 1 when some pixels are left over, else 0.
    return length / kRun + 2 * ((length % kRun + kRun - 1) / kRun);
}

// Code bytes of a piece of `length` > 0 pixels of the other colour: 1 up to 192 pixels,
// then one more piece of the same colour for the rest.
uint64_t otherColourCost(uint64_t length) {
    constexpr uint64_t kRun = ImageRleEncoder::kMaxRun;
    // 1 for more than 192 pixels, else 0 (the subtraction wraps below, and is then unused).
    const uint64_t longer = 1 - ((length - (kRun + 1)) >> 63);
    return 1 + longer * sameColourCost(length - kRun);
}

// Every piece leaves its own colour as the last run colour.
uint64_t pieceCost(uint8_t colour, uint64_t length, uint8_t state) {
    const uint64_t other = static_cast<uint64_t>((colour ^ state) & 1);
    return (1 - other) * sameColourCost(length) + other * otherColourCost(length);
}

// Bit k set: pixel k of `byte` differs from the pixel before it (for bit 7, `lastPixel`, the
// last pixel of the byte before), so a run ends there.
uint32_t pixelChanges(uint32_t byte, uint32_t lastPixel) { return (byte ^ ((byte >> 1) | (lastPixel << 7))) & 0xFF; }

// How many bytes from the start `a` and `b` have in common, at most `cap`.
uint32_t commonLength(const uint8_t* a, const uint8_t* b, uint32_t cap) {
    uint32_t m = 0;
    for (uint64_t x, y; m + 8 <= cap; m += 8) {
        std::memcpy(&x, a + m, 8);
        std::memcpy(&y, b + m, 8);
        if (x != y) break;
    }
    while (m < cap && a[m] == b[m]) ++m;
    return m;
}

}  // namespace

void ImageRleMatchFinder::reset(const uint8_t* input, uint32_t length) {
    m_input = input;
    m_length = length;
    // About one bucket per two positions, from 256 to 2048 buckets: a search sees only the
    // 513 positions before its own, so more would only cost clearing them.
    m_bucketBits = 8;
    while (m_bucketBits < 11 && (1u << m_bucketBits) < length / 2) ++m_bucketBits;
    // Filled without a loop of its own: kNone is all one bits.
    static_assert(kNone == UINT32_MAX, "kNone fills by bytes");
    const std::size_t buckets = std::size_t{1} << m_bucketBits;
    m_buckets = static_cast<uint32_t>(buckets);
    m_first = m_firstRoom.reserve(buckets);
    std::memset(m_first, 0xFF, buckets * sizeof(uint32_t));
    if (length < ImageRleEncoder::kMinCopy) return;
    const uint32_t sources = length - ImageRleEncoder::kMinCopy + 1;
    Link* const links = m_links = m_linksRoom.reserve(sources);
    uint32_t* const firsts = m_first;
    uint32_t repeats = input[sources] == input[sources + 1] ? 2 : 1;
    // The three bytes at s, rolled along from the end: one read of the input per position
    // (each indexed read is a checked one in the sanitizer builds that fuzz this).
    uint32_t key = uint32_t{input[sources]} << 16 | uint32_t{input[sources + 1]} << 8;
    for (uint32_t s = sources; s-- > 0;) {
        key = (key >> 8) | uint32_t{input[s]} << 16;
        // 1 where the byte repeats the next one, else 0 (no comparison): the count goes on
        // or starts over.
        const uint32_t differs = ((key >> 16) ^ (key >> 8)) & 0xFF;
        repeats = repeats * ((differs - 1) >> 31) + 1;
        uint32_t& head = firsts[bucketOf(key)];
        links[s] = Link{head, repeats};
        head = s;
    }
}

uint32_t ImageRleMatchFinder::matchLength(uint32_t source, uint32_t pos, uint32_t cap, uint32_t atSource,
                                          uint32_t atPos, uint8_t firstAtPos) const {
    if (m_input[source] != firstAtPos) return 0;
    // Both start with a repeated byte, the same one: they agree as far as the shorter
    // repetition, and when that ends first at one side, no further.
    const uint32_t same = std::min(atSource, atPos);
    if (same >= cap) return cap;
    if (atSource != atPos) return same;
    return same + commonLength(m_input + source + same, m_input + pos + same, cap - same);
}

uint32_t ImageRleMatchFinder::bucket(uint32_t pos) const {
    return bucketOf(uint32_t{m_input[pos]} << 16 | uint32_t{m_input[pos + 1]} << 8 | m_input[pos + 2]);
}

// The top m_bucketBits of the hash, taken by a multiplication and a fixed shift: a shift by a
// varying count is a checked one in the sanitizer builds that fuzz this.
uint32_t ImageRleMatchFinder::bucketOf(uint32_t key) const {
    return static_cast<uint32_t>((uint64_t{key * kHashFactor} * m_buckets) >> 32);
}

ImageRleMatch ImageRleMatchFinder::find(uint32_t pos, uint32_t longerThan) {
    ImageRleMatch best;
    if (pos >= m_length || m_length - pos < ImageRleEncoder::kMinCopy) return best;
    const uint32_t maxLength = std::min(ImageRleEncoder::kMaxCopy, m_length - pos);
    // A source counts only when it beats the best so far, so starting from `longerThan` skips
    // the sources that cannot and finds the same longest copy, when one is longer.
    const uint32_t floor = std::max(longerThan, ImageRleEncoder::kMinCopy - 1);
    if (floor >= maxLength) return best;
    best.length = floor;
    const uint32_t windowStart = pos > ImageRleEncoder::kSearchWindow ? pos - ImageRleEncoder::kSearchWindow : 0;
    uint32_t& first = m_first[bucket(pos)];
    const Link* const links = m_links;
    // kNone lies above every window start.
    while (first < windowStart) first = links[first].next;
    const uint32_t repeatsAtPos = links[pos].repeats;
    const bool inRepetition = repeatsAtPos >= ImageRleEncoder::kMinCopy;
    // pos's bytes that most sources are tested on, read once: its first, and the one just
    // past the best so far (there while the best is below maxLength).
    const uint8_t* const input = m_input;
    const uint8_t firstAtPos = input[pos];
    uint8_t pastBest = input[pos + best.length];
    // Sources end kMinCopy before pos; kNone, above every position, ends the walk as well.
    const uint32_t sourcesEnd = pos >= ImageRleEncoder::kMinCopy ? pos - (ImageRleEncoder::kMinCopy - 1) : 0;
    // Each source's link is read whole, once.
    for (uint32_t s = first, next; s < sourcesEnd; s = next) {
        const Link link = links[s];
        next = link.next;
        // A copy reaches at most up to pos, and the best stays below maxLength (the walk
        // ends when it gets there): once back cannot beat the best, no later source can.
        const uint32_t back = pos - s;
        if (back <= best.length) break;
        // Inside a longer repetition of pos's first byte, every source until the one with
        // as many repeats left as pos matches exactly as far as pos's repetition; these
        // sources follow each other in the bucket, and only the first of them that can
        // count matters.
        if (inRepetition && link.repeats > repeatsAtPos && input[s] == firstAtPos) {
            const uint32_t length = std::min(repeatsAtPos, maxLength);
            const uint32_t end = s + (link.repeats - repeatsAtPos);
            if (end + length <= pos + 1) {
                const uint32_t reach = length + ImageRleEncoder::kMaxDistance;
                const uint32_t from = std::max(s, pos > reach ? pos - reach : 0);
                if (length > best.length && from < end) {
                    best.length = length;
                    best.distance = pos - from - length;
                    if (length == maxLength) break;
                    pastBest = input[pos + length];
                }
                next = links[end - 1].next;
                continue;
            }
        }
        // What this source must reach to count: longer than the best (and so at least 3
        // bytes), and ending at most 255 bytes before pos. Its last byte tells most sources
        // that cannot. `need` is below back either way, so only maxLength can rule it out,
        // and only where the distance raised it: the best stays below maxLength here.
        uint32_t need = best.length + 1;
        uint8_t wanted = pastBest;
        if (back > ImageRleEncoder::kMaxDistance + need) {
            need = back - ImageRleEncoder::kMaxDistance;
            if (need > maxLength) continue;
            wanted = input[pos + need - 1];
        }
        if (input[s + need - 1] != wanted) continue;
        const uint32_t m = matchLength(s, pos, std::min(back, maxLength), link.repeats, repeatsAtPos, firstAtPos);
        if (m < need) continue;
        best.length = m;
        best.distance = back - m;
        // Nothing longer can follow.
        if (m == maxLength) break;
        pastBest = input[pos + m];
    }
    if (best.length == floor) best.length = 0;
    return best;
}

ImageRleMatch ImageRleEncoder::findMatch(const uint8_t* input, uint32_t length, uint32_t pos) {
    return ImageRleMatchFinder(input, length).find(pos);
}

void ImageRleEncoder::buildRuns() {
    // One more than the bytes: the end, where no run goes on.
    m_bytePositions = m_bytePositionsRoom.reserve(uint64_t{m_inputLength} + 1);
    m_firstColour = (m_input[0] & 0x80) ? 1 : 0;
    // Room for every run at once: one more than the pixels that differ from the one before.
    // Counted eight bytes at a time: 64 pixels in order, the first in the top bit.
    uint64_t runs = 1;
    uint64_t last = m_firstColour;
    const uint8_t* p = m_input;
    for (; m_inputEnd - p >= 8; p += 8) {
        uint64_t pixels;
        std::memcpy(&pixels, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        pixels = __builtin_bswap64(pixels);
#endif
        runs += static_cast<uint64_t>(__builtin_popcountll(pixels ^ ((pixels >> 1) | (last << 63))));
        last = pixels & 1;
    }
    for (; p != m_inputEnd; last = *p++ & 1)
        runs += static_cast<uint32_t>(__builtin_popcount(pixelChanges(*p, static_cast<uint32_t>(last))));
    // Every run and its prefix cost written once, as the runs end.
    uint32_t* runOut = m_runs = m_runsRoom.reserve(runs);
    uint64_t* prefixOut = m_runCostPrefix = m_runCostPrefixRoom.reserve(runs + 1);
    uint64_t prefix = 0;
    *prefixOut++ = 0;
    uint8_t colour = m_firstColour;
    uint32_t run = 0;
    uint32_t runLength = 0;
    bool plain = false;  // the byte before went on with its run throughout
    for (uint32_t i = 0; i < m_inputLength; ++i) {
        // After such a byte, eight more of the run's colour are taken at once.
        if (plain && m_inputLength - i >= 8) {
            uint64_t word;
            std::memcpy(&word, m_input + i, 8);
            if (word == uint64_t{0} - colour) {
                // Made on the stack and stored at once: one checked store, not eight.
                BytePosition block[8];
                for (uint32_t k = 0; k < 8; ++k) block[k] = BytePosition{run, runLength + 8 * k, run};
                std::memcpy(m_bytePositions + i, block, sizeof block);
                runLength += 64;
                i += 7;
                continue;
            }
        }
        plain = true;
        const uint32_t byte = m_input[i];
        uint32_t changes = pixelChanges(byte, colour);
        uint32_t counted = 0;  // pixels of this byte already in a run
        if (changes & 0x80) {
            plain = false;
            *runOut++ = runLength;
            *prefixOut++ = prefix += otherColourCost(runLength);
            ++run;
            runLength = 0;
            changes &= 0x7F;
        }
        // Written whole once the byte is done: one checked store in the sanitizer builds.
        const uint32_t startRun = run;
        const uint32_t startOffset = runLength;
        if (changes != 0) {
            plain = false;
            // The first run to end inside the byte may have begun bytes before; the others
            // are shorter than a byte and cost one code byte each.
            uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(changes));
            *runOut++ = runLength + (7 - k);
            *prefixOut++ = prefix += otherColourCost(runLength + (7 - k));
            ++run;
            counted = 7 - k;
            changes &= ~(1u << k);
            runLength = 0;
            while (changes != 0) {
                k = 31 - static_cast<uint32_t>(__builtin_clz(changes));
                *runOut++ = (7 - k) - counted;
                *prefixOut++ = ++prefix;
                ++run;
                counted = 7 - k;
                changes &= ~(1u << k);
            }
        }
        m_bytePositions[i] = BytePosition{startRun, startOffset, run};
        runLength += 8 - counted;
        colour = byte & 1;
    }
    *runOut = runLength;
    *prefixOut = prefix + otherColourCost(runLength);
    // The end: only its offset is read, 0 as no run goes on past it.
    m_bytePositions[m_inputLength] = BytePosition{run, 0, run};
}

void ImageRleEncoder::plan() {
    m_tokens.clear();
    m_tokens.reserve(m_inputLength / 16 + 1);
    const uint32_t length = m_inputLength;
    ImageRleMatchFinder& finder = m_finder;
    finder.reset(m_input, length);
    uint32_t pos = 0;
    while (pos < length) {
        const uint8_t state = freshRunState(pos);
        const uint32_t limit = std::min(kMaxLiteral, length - pos);
        // Run code bytes for the pixels of bytes [pos, end) from `state`, short last piece
        // included; what does not depend on `end` is worked out once.
        const BytePosition start = m_bytePositions[pos];
        const uint32_t firstRun = start.run;
        const uint32_t firstOffset = start.offset;
        const uint8_t firstColour = runColour(firstRun);
        // The first run's piece, less the runs before the next one (wraps, then adds back).
        const uint64_t head = pieceCost(firstColour, m_runs[firstRun] - firstOffset, state) - m_runCostPrefix[firstRun + 1];
        const auto runCost = [&](uint32_t end) -> uint64_t {
            const uint32_t lastRun = m_bytePositions[end - 1].last;
            // How much of the last run lies before `end`: where it goes on past `end`, the
            // pixels of it before; otherwise all of it.
            const uint32_t before = m_bytePositions[end].offset;
            const uint64_t lastLength = before > 0 ? before : m_runs[lastRun];
            if (lastRun == firstRun) return pieceCost(firstColour, lastLength - firstOffset, state);
            return head + m_runCostPrefix[lastRun] + otherColourCost(lastLength);
        };

        // Grow while runs cost exactly what a literal of the same bytes would.
        uint32_t n = 1;
        bool runsCheaper = false;
        while (n < limit) {
            const uint64_t cost = runCost(pos + n);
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
            uint64_t previous = runCost(pos + n);
            while (pos + n + 1 <= length) {
                const uint64_t next = runCost(pos + n + 1);
                // Cheaper or more than one byte dearer: one test, as a drop wraps around.
                if (next - previous > 1) break;
                previous = next;
                ++n;
            }
            otherCost = uint64_t{n} + 1;
        } else {
            kind = eLiteral;
            // Where four or more bytes follow, the tests below in one step: stop where the
            // next three bytes lie in one run or the next four in at most two.
            const uint32_t roomy = length - pos > 3 ? std::min(limit, length - pos - 3) : 0;
            for (const BytePosition* at = m_bytePositions + pos + n; n < roomy; ++n, ++at) {
                if (at[2].last == at[0].run || at[3].last - at[0].run <= 1) break;
            }
            while (n < limit) {
                const uint32_t rest = length - (pos + n);
                // Coded as runs from a fresh start, so few pixels cost one byte per run.
                if (rest >= 3 && runsTouched(pos + n, pos + n + 3) < 2) break;
                if (rest < 4 || runsTouched(pos + n, pos + n + 4) > 2)
                    ++n;
                else
                    break;
            }
            otherCost = runCost(pos + n);
        }

        // A copy (3 code bytes) replaces these bytes only when it is longer and they cost 3 or
        // more; the search is asked only then, and only for a longer copy.
        uint32_t distance = 0;
        if (otherCost >= 3) {
            const ImageRleMatch candidate = finder.find(pos, n);
            if (candidate.length > n) {
                n = candidate.length;
                kind = eCopy;
                distance = candidate.distance;
            }
        }
        m_tokens.push_back(Token{n, kind, distance});
        pos += n;
    }
}

void ImageRleEncoder::emitPiece(uint8_t colour, uint64_t length) {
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

void ImageRleEncoder::emitRuns(uint32_t start, uint32_t end) {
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

void ImageRleEncoder::emitLiteral(uint32_t start, uint32_t end) {
    std::vector<uint8_t>& out = *m_output;
    while (start < end) {
        const uint32_t count = std::min(kMaxLiteral, end - start);
        out.push_back(static_cast<uint8_t>(kCodeRunMore + count));
        out.insert(out.end(), m_input + start, m_input + start + count);
        start += count;
    }
}

bool ImageRleEncoder::emit() {
    m_lastRunColour = 0;
    uint32_t pos = 0;
    std::size_t i = 0;
    while (i < m_tokens.size()) {
        const Token token = m_tokens[i];
        if (token.kind == eCopy) {
            // Only a copy the decoder can carry out, of bytes that are there.
            const uint64_t back = uint64_t{token.length} + token.distance;
            if (token.distance > kMaxDistance || token.length < kMinCopy || token.length > kMaxCopy ||
                token.length > m_inputLength - pos || back > pos ||
                std::memcmp(m_input + pos - back, m_input + pos, token.length) != 0)
                return false;
            m_output->push_back(kCodeCopy);
            m_output->push_back(static_cast<uint8_t>(token.distance));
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

bool ImageRleEncoder::encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t widthBits, uint32_t height) {
    if (!input || widthBits == 0 || widthBits % 8 != 0 || height == 0) return false;
    const uint64_t length = uint64_t{widthBits / 8} * height;
    if (length > kMaxInputBytes) return false;

    // Coded into kept room, then appended at its final size: one allocation at most.
    m_code.clear();
    m_output = &m_code;
    m_input = input;
    m_inputLength = static_cast<uint32_t>(length);
    m_inputEnd = input + m_inputLength;

    buildRuns();
    plan();
    const bool ok = emit();
    m_output = nullptr;
    if (ok) out.insert(out.end(), m_code.begin(), m_code.end());
    return ok;
}

bool qxrle_encode(std::vector<uint8_t>& out, const uint8_t* input, uint32_t width, uint32_t height) {
    out.clear();
    // Each thread keeps one encoder and its tables for the images of a pad's size; a larger
    // input gets tables of its own, so none stays held after it.
    if (uint64_t{width / 8} * height > kKeptEncoderBytes) {
        ImageRleEncoder encoder;
        return encoder.encode(out, input, width, height);
    }
    thread_local ImageRleEncoder kept;
    return kept.encode(out, input, width, height);
}

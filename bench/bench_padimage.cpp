// Full-screen images of the largest display (800 x 480) through each path of
// the pad image: BMP conversion, raw, zlib and the run-length code. Counters
// give the encoded size; the screens are a plausible signing form (white with
// a banner, boxes and text-like strokes) and, for the worst case, noise.
// The run-length encoder is also timed frame by frame against the scanning encoder the tests
// keep as its reference, and what a thread still holds after an encoding is counted.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "../tests/device/RleReferenceEncoder.h"
#include "PairedRequests.h"
#include "device/ImageRleEncoder.h"
#include "device/PadImage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 480;

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

Bytes bmpHeader(std::uint16_t bits, std::uint32_t paletteEntries, std::uint32_t pixelBytes) {
    const std::uint32_t offset = 54 + 4 * paletteEntries;
    Bytes b = {'B', 'M'};
    put32(b, offset + pixelBytes);
    put32(b, 0);
    put32(b, offset);
    put32(b, 40);
    put32(b, kWidth);
    put32(b, kHeight);
    put16(b, 1);
    put16(b, bits);
    for (int i = 0; i < 6; ++i) put32(b, 0);
    return b;
}

// Whether pixel (x, y), top row 0, is ink on the form.
bool ink(std::uint32_t x, std::uint32_t y) {
    if (y >= 380 && y < 383 && x >= 40 && x < 760) return true;  // signature line
    if ((y == 300 || y == 440) && x >= 20 && x < 780) return true;  // box
    if ((x == 20 || x == 779) && y >= 300 && y <= 440) return true;
    // Text-like strokes in rows of glyph cells.
    if (y >= 120 && y < 280 && x >= 40 && x < 760) {
        const std::uint32_t cx = (x - 40) % 12, cy = (y - 120) % 20;
        const std::uint32_t glyph = ((x - 40) / 12 * 7 + (y - 120) / 20 * 13) % 11;
        return cy < 14 && cx < 8 && ((cx + cy * glyph) % 5 == 0 || cx == glyph % 8);
    }
    return false;
}

Bytes colourForm() {
    const std::uint32_t stride = kWidth * 3;
    Bytes b = bmpHeader(24, 0, stride * kHeight);
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        const std::uint32_t y = kHeight - 1 - row;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t r = 0xFF, g = 0xFF, bl = 0xFF;
            if (y < 80) {  // banner with a gradient
                r = static_cast<std::uint8_t>(x * 255 / kWidth);
                g = 0x40;
                bl = static_cast<std::uint8_t>(0x80 + y);
            } else if (ink(x, y)) {
                r = g = bl = 0x10;
            }
            b.push_back(bl);
            b.push_back(g);
            b.push_back(r);
        }
    }
    return b;
}

Bytes monoForm() {
    const std::uint32_t stride = kWidth / 8;
    Bytes b = bmpHeader(1, 2, stride * kHeight);
    put32(b, 0x000000);
    put32(b, 0xFFFFFF);
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        const std::uint32_t y = kHeight - 1 - row;
        for (std::uint32_t xb = 0; xb < stride; ++xb) {
            std::uint8_t byte = 0;
            for (std::uint32_t bit = 0; bit < 8; ++bit)
                if (!ink(xb * 8 + bit, y)) byte |= static_cast<std::uint8_t>(0x80 >> bit);
            b.push_back(byte);
        }
    }
    return b;
}

Bytes noise(std::size_t n) {
    std::mt19937 rng(11);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void encode(benchmark::State& state, const Bytes& input, int mode) {
    PadImage image(kWidth, kHeight);
    if (image.setImageData(input.data(), input.size()) != 0) {
        state.SkipWithError("image refused");
        return;
    }
    Bytes out;
    std::uint32_t encoding = 0;
    for (auto _ : state) {
        if (image.getCompressedData(mode, out, encoding) != 0) {
            state.SkipWithError("encoding failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["in_bytes"] = static_cast<double>(image.getImageData().size());
    state.counters["out_bytes"] = static_cast<double>(out.size());
    state.counters["encoding"] = encoding;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.getImageData().size()));
}

void BM_ColourBitmapConversion(benchmark::State& state) {
    const Bytes bmp = colourForm();
    PadImage image(kWidth, kHeight);
    for (auto _ : state) {
        if (image.setImageData(bmp.data(), bmp.size()) != 0) state.SkipWithError("bitmap refused");
        benchmark::DoNotOptimize(image.getImageData().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bmp.size()));
}

void BM_ColourRaw(benchmark::State& state) { encode(state, colourForm(), PadImage::eRaw); }
void BM_ColourZlib(benchmark::State& state) { encode(state, colourForm(), PadImage::eZlib); }
void BM_ColourSmallest(benchmark::State& state) { encode(state, colourForm(), PadImage::eSmallest); }
void BM_ColourZlibNoise(benchmark::State& state) {
    Bytes bmp = bmpHeader(24, 0, kWidth * 3 * kHeight);
    const Bytes px = noise(kWidth * 3 * kHeight);
    bmp.insert(bmp.end(), px.begin(), px.end());
    encode(state, bmp, PadImage::eZlib);
}
void BM_MonoRaw(benchmark::State& state) { encode(state, monoForm(), PadImage::eRaw); }
void BM_MonoZlib(benchmark::State& state) { encode(state, monoForm(), PadImage::eZlib); }
void BM_MonoSmallest(benchmark::State& state) { encode(state, monoForm(), PadImage::eSmallest); }
void BM_MonoRunLength(benchmark::State& state) { encode(state, monoForm(), PadImage::eRunLength); }
void BM_MonoRunLengthNoise(benchmark::State& state) {
    encode(state, noise(kWidth / 8 * kHeight), PadImage::eRunLength);
}
// A short period repeated: every position has long copy candidates.
void BM_MonoRunLengthPeriodic(benchmark::State& state) {
    const Bytes unit = noise(200);
    Bytes rows(kWidth / 8 * kHeight);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = unit[i % unit.size()];
    encode(state, rows, PadImage::eRunLength);
}

// Monochrome rows of the whole display, top row first, as the run-length encoder takes them.
Bytes monoRows(bool (*isInk)(std::uint32_t, std::uint32_t)) {
    Bytes rows(kWidth / 8 * kHeight, 0x00);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            if (!isInk(x, y)) rows[y * (kWidth / 8) + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return rows;
}

// A photograph's tones (a lit sphere before a graded wall, with some grain) dithered to one
// bit by error diffusion, as a photo is put on a monochrome display.
Bytes ditheredPhoto() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> grain(-0.04, 0.04);
    std::vector<double> tone(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const double dx = (static_cast<double>(x) - 500.0) / 170.0, dy = (static_cast<double>(y) - 230.0) / 170.0;
            const double r2 = dx * dx + dy * dy;
            double t = 0.25 + 0.5 * x / kWidth + 0.1 * std::sin(y / 37.0);
            if (r2 < 1.0) t = 0.15 + 0.8 * std::max(0.0, -0.5 * dx - 0.6 * dy + 0.6 * std::sqrt(1.0 - r2));
            tone[std::size_t{y} * kWidth + x] = std::min(1.0, std::max(0.0, t + grain(rng)));
        }
    }
    Bytes rows(kWidth / 8 * kHeight, 0x00);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::size_t i = std::size_t{y} * kWidth + x;
            const bool light = tone[i] >= 0.5;
            if (light) rows[y * (kWidth / 8) + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            const double error = tone[i] - (light ? 1.0 : 0.0);
            if (x + 1 < kWidth) tone[i + 1] += error * 7 / 16;
            if (y + 1 < kHeight) {
                if (x > 0) tone[i + kWidth - 1] += error * 3 / 16;
                tone[i + kWidth] += error * 5 / 16;
                if (x + 1 < kWidth) tone[i + kWidth + 1] += error * 1 / 16;
            }
        }
    }
    return rows;
}

// One frame by the run-length encoder and by the reference, in random order each iteration.
// speedup is the reference's mean time over the encoder's; both must give the same code.
void runLengthAgainstReference(benchmark::State& state, const Bytes& rows) {
    const std::uint32_t length = static_cast<std::uint32_t>(rows.size());
    Bytes code, expected;
    paired::Side encoder{"encoder", [&] { return qxrle_encode(code, rows.data(), 8, length); }, "encoder failed"};
    paired::Side reference{"reference", [&] { return rle_reference::encode(expected, rows.data(), 8, length); },
                           "reference failed"};
    paired::run(state, 0, encoder, reference);
    if (code != expected) state.SkipWithError("the encoder's code differs from the reference's");
    paired::report(state, encoder, reference);
    if (!state.error_occurred()) {
        state.counters["speedup"] = paired::mean(reference.us) / paired::mean(encoder.us);
        state.counters["out_bytes"] = static_cast<double>(code.size());
    }
}

void BM_RunLengthVsReferencePhoto(benchmark::State& state) { runLengthAgainstReference(state, ditheredPhoto()); }
void BM_RunLengthVsReferenceText(benchmark::State& state) { runLengthAgainstReference(state, monoRows(ink)); }
void BM_RunLengthVsReferenceNoise(benchmark::State& state) {
    runLengthAgainstReference(state, noise(kWidth / 8 * kHeight));
}
void BM_RunLengthVsReferenceBlank(benchmark::State& state) {
    runLengthAgainstReference(state, Bytes(kWidth / 8 * kHeight, 0xFF));
}

// Bytes the heap has handed out and not got back, all arenas.
double heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

// What a thread still holds once an encoding has returned and its code is freed: each
// encoding runs on a thread of its own, measured from inside it. state.range(0) input bytes
// of noise (all kinds of tables at their largest).
void BM_RunLengthMemoryKeptByAThread(benchmark::State& state) {
    const Bytes rows = noise(static_cast<std::size_t>(state.range(0)));
    double kept = 0;
    bool ok = true;
    for (auto _ : state) {
        std::thread([&] {
            // The thread's first allocation sets up its own cache, which is not the encoder's.
            free(malloc(1));
            const double before = heapInUse();
            {
                Bytes code;
                ok = qxrle_encode(code, rows.data(), 8, static_cast<std::uint32_t>(rows.size()));
            }
            kept = heapInUse() - before;
        }).join();
    }
    if (!ok) state.SkipWithError("encoding failed");
    state.counters["kept_bytes"] = kept;
}

}  // namespace

BENCHMARK(BM_RunLengthVsReferencePhoto)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunLengthVsReferenceText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunLengthVsReferenceNoise)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunLengthVsReferenceBlank)->UseManualTime()->Unit(benchmark::kMillisecond);
// One 800 x 480 frame, and the largest frame of the other displays' size (128 KiB).
BENCHMARK(BM_RunLengthMemoryKeptByAThread)->Arg(kWidth / 8 * kHeight)->Arg(1 << 17)->Iterations(3);
BENCHMARK(BM_ColourBitmapConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourSmallest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourZlibNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoSmallest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoRunLength)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoRunLengthNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonoRunLengthPeriodic)->Unit(benchmark::kMillisecond);

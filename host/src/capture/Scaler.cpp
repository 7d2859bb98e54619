/*
 * Resamples a four-byte-per-pixel texture to the configured size in two passes per output row: a
 * vertical blend of two source rows, then a horizontal blend that mixes two texels per output
 * pixel. Both passes use 8-bit weights from Taps, cached per source size by PrepareTables.
 * ProcessInto scales every row on the calling thread for small outputs, or splits the rows into
 * bands run by a WorkerGroup, each band with its own scratch row. The SSE2 paths work on 16 bytes
 * or 4 pixels at a time, and scalar loops finish the rest.
 */
#include "capture/Scaler.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/Log.h"

namespace sk {
namespace {

constexpr size_t kBytesPerPixel = 4;
// Below this many output pixels a second thread costs more than it saves.
constexpr uint64_t kThreadedPixels = 640 * 360;
// Bounds the cores HelperThreads counts, so the default constructor asks for at most three
// helpers; the explicit constructor is not bound by it.
constexpr unsigned kMaxThreads = 4;

// Threads besides the capture thread's own that scaling uses: one per further core.
unsigned HelperThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 when unknown, and the clamp turns that into no helpers; 8
    // cores give min(8, 4) - 1 = 3 helpers.
    return std::clamp(cores, 1u, kMaxThreads) - 1;
}

// Blends two rows byte by byte: (a * (256 - w) + b * w + 128) / 256.
void BlendRows(const uint8_t* a, const uint8_t* b, uint32_t weight, size_t bytes, uint8_t* out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Callers pass only weights 1..255, because Taps turns 256 into 0 and ScaleRows skips weight
    // 0.
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - weight));
    const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(weight));
    const __m128i half = _mm_set1_epi16(128);
    for (; i + 16 <= bytes; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), wa),
                                   _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), wb));
        __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), wa),
                                   _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), wb));
        // A sum reaches at most 255*256 + 128 = 65408, which is below 65536, so the wrapping
        // 16-bit multiplies and adds still read correctly as unsigned values under the logical
        // shift.
        lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 8);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    // Finishes the bytes past the last full 16-byte block, or all of them without SSE2, with the
    // same rounding.
    for (; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>((a[i] * (256 - weight) + b[i] * weight + 128) >> 8);
    }
}

// Resamples one row horizontally: each output pixel mixes two source pixels by its weights.
void BlendColumns(const uint8_t* row, const std::vector<Scaler::Tap>& columns,
                  const int16_t* weights, uint8_t* out) {
    const size_t count = columns.size();
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi32(128);
    // Produces one output pixel as four 32-bit channel values in 0..255, using the eight weights
    // PrepareTables laid out for pixel i.
    auto pixel = [&](size_t i) {
        const uint8_t* a = row + columns[i].first * kBytesPerPixel;
        const uint8_t* b = row + columns[i].second * kBytesPerPixel;
        uint32_t pa;
        uint32_t pb;
        std::memcpy(&pa, a, 4);
        std::memcpy(&pb, b, 4);
        // Channels interleaved (a0 b0 a1 b1 ...) so that one multiply-add weighs both texels.
        const __m128i mixed =
            _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pa)),
                                                _mm_cvtsi32_si128(static_cast<int>(pb))),
                              zero);
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i * 8));
        // The multiply-add gives a*(256 - w) + b*w for each channel; adding 128 and shifting by 8
        // rounds the same way as the scalar loop.
        return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(mixed, w), half), 8);
    };
    for (; x + 4 <= count; x += 4) {
        // Each value is at most 255, so both packs are exact, and one 16-byte store writes four
        // output pixels.
        const __m128i p01 = _mm_packs_epi32(pixel(x), pixel(x + 1));
        const __m128i p23 = _mm_packs_epi32(pixel(x + 2), pixel(x + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * kBytesPerPixel),
                         _mm_packus_epi16(p01, p23));
    }
#endif
    // Handles the pixels left over when the width is not a multiple of four, reading the weight
    // from the Tap instead of the interleaved table.
    for (; x < count; ++x) {
        const uint8_t* a = row + columns[x].first * kBytesPerPixel;
        const uint8_t* b = row + columns[x].second * kBytesPerPixel;
        const uint32_t w = columns[x].weight;
        for (size_t c = 0; c < kBytesPerPixel; ++c) {
            out[x * kBytesPerPixel + c] =
                static_cast<uint8_t>((a[c] * (256 - w) + b[c] * w + 128) >> 8);
        }
    }
}

}  // namespace

Scaler::Scaler() : Scaler(HelperThreads()) {}
Scaler::Scaler(unsigned helperThreads) : helperThreads_(helperThreads) {}
Scaler::~Scaler() = default;

bool Scaler::Configure(GpuDevice* device, uint32_t width, uint32_t height) {
    if (device == nullptr || width == 0 || height == 0) {
        return false;
    }
    // The size is stored before the texture is made; if creation fails, output_ becomes null and
    // Process and ProcessInto refuse until a later Configure succeeds.
    width_ = width;
    height_ = height;
    output_ = device->CreateTexture(width, height);
    if (!output_) {
        Log(LogLevel::Error, "Scaler: CreateTexture2D(dst) failed");
        return false;
    }
    tableSourceWidth_ = tableSourceHeight_ = 0;  // the tables follow the new output size
    Log(LogLevel::Info,
        "Scaler: ready, output " + std::to_string(width) + "x" + std::to_string(height));
    return true;
}

std::vector<Scaler::Tap> Scaler::Taps(uint32_t sourceLength, uint32_t outputLength) {
    std::vector<Tap> taps(outputLength);
    // Output texel centre i + 0.5 maps to source coordinate (i + 0.5) * src / out - 0.5, kept
    // exact as the fraction ((2i + 1) * src - out) / (2 * out).
    const int64_t denominator = 2 * int64_t{outputLength};
    const int64_t last = int64_t{sourceLength} - 1;
    for (uint32_t i = 0; i < outputLength; ++i) {
        // Equal lengths n give a numerator of 2i*n, so first is i and the weight is 0: an identity
        // table. For source 1920 and output 1280 with i = 0, the numerator is 640 over 2560, a
        // source coordinate of 0.25.
        const int64_t numerator = (2 * int64_t{i} + 1) * sourceLength - outputLength;
        // Division truncates toward zero, so a negative numerator needs its own floor. The
        // numerator is at least src - out, which is above -2*out, so that floor is always -1. For
        // source 2, output 4 and i = 0, the numerator is -2 and the remainder is 6.
        int64_t first = numerator >= 0 ? numerator / denominator : -1;
        int64_t remainder = numerator - first * denominator;
        // For the first example, (640*256 + 1280) / 2560 = 64; for the second, (6*256 + 4) / 8 =
        // 192.
        int64_t weight = (remainder * 256 + denominator / 2) / denominator;
        // A rounding that reaches 256 is exactly the next texel, so weights stay within 0..255.
        if (weight == 256) {
            ++first;
            weight = 0;
        }
        Tap& tap = taps[i];
        // Clamping at the edge turns first -1 and second 0 into texel 0 for both. sourceLength
        // must be at least 1 so that last is not negative.
        tap.first = static_cast<uint32_t>(std::clamp<int64_t>(first, 0, last));
        tap.second = static_cast<uint32_t>(std::clamp<int64_t>(first + 1, 0, last));
        tap.weight = static_cast<uint32_t>(weight);
    }
    return taps;
}

void Scaler::PrepareTables(uint32_t sourceWidth, uint32_t sourceHeight) {
    // Configure zeroes the cached source size, so the next frame rebuilds the tables even when the
    // source size has not changed.
    if (sourceWidth == tableSourceWidth_ && sourceHeight == tableSourceHeight_) {
        return;
    }
    tableSourceWidth_ = sourceWidth;
    tableSourceHeight_ = sourceHeight;
    columns_ = Taps(sourceWidth, width_);
    rows_ = Taps(sourceHeight, height_);
    // The layout matches the interleaved texels in BlendColumns: for each output pixel, four (256
    // - w, w) pairs, read as eight int16 values by one load.
    columnWeights_.resize(size_t{width_} * 8);
    for (size_t i = 0; i < columns_.size(); ++i) {
        for (size_t c = 0; c < 4; ++c) {
            columnWeights_[i * 8 + c * 2] = static_cast<int16_t>(256 - columns_[i].weight);
            columnWeights_[i * 8 + c * 2 + 1] = static_cast<int16_t>(columns_[i].weight);
        }
    }
}

void Scaler::ScaleRows(const Texture& source, Texture& output, uint32_t firstRow, uint32_t endRow,
                       std::vector<uint8_t>& blended) {
    const size_t rowBytes = size_t{source.width()} * kBytesPerPixel;
    const bool sameWidth = source.width() == width_;
    for (uint32_t y = firstRow; y < endRow; ++y) {
        const Tap& tap = rows_[y];
        uint8_t* out = output.row(y);
        // Vertical step first (contiguous, cheap), then the horizontal one on the mixed row.
        const uint8_t* mixed = source.row(tap.first);
        // With equal widths the horizontal table is the identity, so the vertical blend writes
        // straight into the output row and the horizontal pass is skipped.
        uint8_t* target = sameWidth ? out : blended.data();
        // A weight of 0 means the output row is source row tap.first unchanged, and it is read in
        // place.
        if (tap.weight != 0) {
            BlendRows(source.row(tap.first), source.row(tap.second), tap.weight, rowBytes, target);
            mixed = target;
        }
        if (sameWidth) {
            // Only an unblended row still points into the source, so only that row needs copying.
            if (mixed != out) {
                std::memcpy(out, mixed, rowBytes);
            }
        } else {
            BlendColumns(mixed, columns_, columnWeights_.data(), out);
        }
    }
}

TexturePtr Scaler::Process(const Texture* source) {
    // Returns the shared output_ itself, so the next call overwrites what an earlier caller holds.
    if (!output_ || !ProcessInto(source, *output_)) {
        return nullptr;
    }
    return output_;
}

bool Scaler::ProcessInto(const Texture* source, Texture& output) {
    // The row and column tables are sized to the configured output, so a texture of any other size
    // is refused.
    if (source == nullptr || !output_ || source->width() == 0 || source->height() == 0 ||
        output.width() != width_ || output.height() != height_) {
        return false;
    }
    PrepareTables(source->width(), source->height());
    const size_t rowBytes = size_t{source->width()} * kBytesPerPixel;
    // A 480x270 output (129600 pixels) runs here with one scratch row; 640x360 (230400) and larger
    // use bands.
    if (helperThreads_ == 0 || uint64_t{width_} * height_ < kThreadedPixels) {
        blendedRows_.resize(1);
        blendedRows_[0].resize(rowBytes);
        ScaleRows(*source, output, 0, height_, blendedRows_[0]);
        return true;
    }
    if (!workers_) {
        // The threads start only at the first large picture and stay for the scaler's lifetime.
        workers_ = std::make_unique<WorkerGroup>(helperThreads_);
    }
    const unsigned bands = workers_->parts();
    // Scratch rows are sized here, on this thread: the bands themselves must not allocate.
    blendedRows_.resize(bands);
    for (auto& scratch : blendedRows_) {
        scratch.resize(rowBytes);
    }
    // The band height is rounded up so the bands cover every row. A height of 5 with 4 parts gives
    // bands 0-2, 2-4, 4-5 and an empty 5-5, and the min calls keep every band in range.
    const uint32_t band = (height_ + bands - 1) / bands;
    workers_->Run([&](unsigned part) {
        const uint32_t first = std::min(height_, part * band);
        const uint32_t end = std::min(height_, first + band);
        // Each part writes only its own output rows and its own scratch row; the source and the
        // tables are only read.
        ScaleRows(*source, output, first, end, blendedRows_[part]);
    });
    return true;
}

}  // namespace sk

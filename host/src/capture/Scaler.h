#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/GpuDevice.h"
#include "capture/Texture.h"
#include "capture/WorkerGroup.h"

namespace sk {

// Resamples captured frames to the size it is configured for (the serve session chooses it)
// with bilinear filtering as a GPU sampler does it: texel centres, clamped at the edges, the
// whole source texture mapped onto the whole output. The output texture is reused from frame
// to frame and replaced only when the size changes. Large pictures are split into bands of
// rows scaled side by side on threads that live as long as the scaler.
// Thread safety: none; used from the capture thread only, like the encoder after it.
class Scaler {
  public:
    // Uses one thread per core beyond the caller's (at most three) for large pictures.
    Scaler();
    // Uses this many threads beside the caller's (0: the caller's alone).
    explicit Scaler(unsigned helperThreads);
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    // Creates the output texture of this size. False for a null device or a zero size (no
    // message) and when the texture cannot be made ("Scaler: CreateTexture2D(dst) failed").
    // Logs "Scaler: ready, output WxH" on success.
    bool Configure(GpuDevice* device, uint32_t width, uint32_t height);

    // Scales the whole source texture into the output texture and returns it; null before any
    // successful Configure or for a null source. The output is overwritten by the next call.
    TexturePtr Process(const Texture* source);
    // The same into a texture of the caller's at the configured output size (false for any
    // other size, a null source or before Configure): lets a pipeline keep several scaled
    // frames in flight without copying them.
    bool ProcessInto(const Texture* source, Texture& output);

    uint32_t outputWidth() const { return width_; }
    uint32_t outputHeight() const { return height_; }

    // Where one output coordinate samples the source: the first texel, and the weight of the
    // next one in 1/256 (the next texel is clamped to the edge by the caller's table).
    struct Tap {
        uint32_t first = 0;
        uint32_t second = 0;
        uint32_t weight = 0;  // 0..256, of `second`
    };
    static std::vector<Tap> Taps(uint32_t sourceLength, uint32_t outputLength);

  private:
    void PrepareTables(uint32_t sourceWidth, uint32_t sourceHeight);
    void ScaleRows(const Texture& source, Texture& output, uint32_t firstRow, uint32_t endRow,
                   std::vector<uint8_t>& blended);

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    TexturePtr output_;

    // Sampling tables for the current source size.
    uint32_t tableSourceWidth_ = 0;
    uint32_t tableSourceHeight_ = 0;
    std::vector<Tap> columns_;
    std::vector<Tap> rows_;
    std::vector<int16_t> columnWeights_;             // per output pixel: 4 x (256 - w, w) pairs
    std::vector<std::vector<uint8_t>> blendedRows_;  // one scratch row per band

    unsigned helperThreads_;
    std::unique_ptr<WorkerGroup> workers_;  // started at the first picture large enough
};

}  // namespace sk

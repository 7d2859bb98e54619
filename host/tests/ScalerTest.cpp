// Scaler: bilinear resampling that matches a GPU sampler (texel centres, clamped edges) within
// rounding, the same pixels whichever number of threads shares the rows, and its failures.
// (The streaming size it is configured for is chosen by the serve session's video path.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "EncodeTestSupport.h"
#include "capture/Scaler.h"

namespace {

using sk::test::CountOf;
using sk::test::LogCapture;

sk::TexturePtr RandomTexture(sk::GpuDevice& device, uint32_t width, uint32_t height,
                             unsigned seed) {
    auto texture = device.CreateTexture(width, height);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width * 4; ++x) {
            texture->row(y)[x] = static_cast<uint8_t>(random());
        }
    }
    return texture;
}

// What a GPU sampler returns for the output texel centre (x, y): bilinear filtering at texel
// centres with clamp addressing, in floating point.
double ReferenceSample(const sk::Texture& source, uint32_t outWidth, uint32_t outHeight, uint32_t x,
                       uint32_t y, int channel) {
    const double u = (x + 0.5) / outWidth * source.width() - 0.5;
    const double v = (y + 0.5) / outHeight * source.height() - 0.5;
    const double u0 = std::floor(u);
    const double v0 = std::floor(v);
    auto texel = [&](double tx, double ty) {
        const auto cx = static_cast<uint32_t>(std::clamp<double>(tx, 0, source.width() - 1));
        const auto cy = static_cast<uint32_t>(std::clamp<double>(ty, 0, source.height() - 1));
        return static_cast<double>(source.row(cy)[cx * 4 + channel]);
    };
    const double fu = u - u0;
    const double fv = v - v0;
    return (texel(u0, v0) * (1 - fu) + texel(u0 + 1, v0) * fu) * (1 - fv) +
           (texel(u0, v0 + 1) * (1 - fu) + texel(u0 + 1, v0 + 1) * fu) * fv;
}

struct ResampleCase {
    uint32_t sourceWidth, sourceHeight, outWidth, outHeight;
};

class ScalerResampleTest : public testing::TestWithParam<ResampleCase> {};

TEST_P(ScalerResampleTest, MatchesBilinearSamplingAtTexelCentres) {
    const ResampleCase c = GetParam();
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    sk::Scaler scaler;
    ASSERT_TRUE(scaler.Configure(&device, c.outWidth, c.outHeight));
    const auto source = RandomTexture(device, c.sourceWidth, c.sourceHeight, c.sourceWidth);
    const sk::TexturePtr out = scaler.Process(source.get());
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width(), c.outWidth);
    ASSERT_EQ(out->height(), c.outHeight);
    // Every row of small pictures; a spread of rows and both edges of big ones.
    std::vector<uint32_t> rows;
    const uint32_t rowStep = c.outHeight > 200 ? 37 : 1;
    for (uint32_t y = 0; y < c.outHeight; y += rowStep) {
        rows.push_back(y);
    }
    rows.push_back(c.outHeight - 1);
    double worst = 0;
    for (uint32_t y : rows) {
        for (uint32_t x = 0; x < c.outWidth; ++x) {
            for (int ch = 0; ch < 4; ++ch) {
                const double expected = ReferenceSample(*source, c.outWidth, c.outHeight, x, y, ch);
                worst = std::max(worst, std::abs(out->row(y)[x * 4 + ch] - expected));
            }
        }
    }
    // Fixed-point weights (1/256) and one rounding per pass, as a GPU's filter does.
    EXPECT_LE(worst, 2.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScalerResampleTest,
                         testing::Values(ResampleCase{3840, 2160, 2560, 1440},
                                         ResampleCase{1281, 721, 1280, 720},
                                         ResampleCase{97, 61, 160, 90},  // upscaling
                                         ResampleCase{5120, 1440, 2560, 720},
                                         ResampleCase{33, 17, 2, 2}, ResampleCase{7, 3, 6, 2}));

TEST(ScalerTest, SameSizeCopiesExactly) {
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    sk::Scaler scaler;
    ASSERT_TRUE(scaler.Configure(&device, 1366, 768));
    const auto source = RandomTexture(device, 1366, 768, 5);
    const auto out = scaler.Process(source.get());
    ASSERT_NE(out, nullptr);
    for (uint32_t y = 0; y < 768; ++y) {
        ASSERT_EQ(std::memcmp(out->row(y), source->row(y), 1366 * 4), 0) << "row " << y;
    }
}

TEST(ScalerTest, ProcessNeedsConfigurationAndASource) {
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    sk::Scaler scaler;
    const auto source = RandomTexture(device, 64, 64, 1);
    EXPECT_EQ(scaler.Process(source.get()), nullptr);
    LogCapture log;
    EXPECT_FALSE(scaler.Configure(nullptr, 64, 64));
    EXPECT_FALSE(scaler.Configure(&device, 0, 64));
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(scaler.Process(source.get()), nullptr);
    ASSERT_TRUE(scaler.Configure(&device, 32, 32));
    EXPECT_EQ(scaler.Process(nullptr), nullptr);
    EXPECT_NE(scaler.Process(source.get()), nullptr);
}

TEST(ScalerTest, ProcessIntoWritesTheSamePictureIntoTheCallersTexture) {
    // Large enough for the threaded path: every band must land in the caller's texture.
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    sk::Scaler scaler;
    ASSERT_TRUE(scaler.Configure(&device, 1280, 720));
    const auto source = RandomTexture(device, 1920, 1080, 7);
    sk::Texture target(1280, 720);
    ASSERT_TRUE(scaler.ProcessInto(source.get(), target));
    const auto reference = scaler.Process(source.get());
    ASSERT_NE(reference, nullptr);
    ASSERT_NE(reference.get(), &target);
    for (uint32_t y = 0; y < 720; ++y) {
        ASSERT_EQ(std::memcmp(target.row(y), reference->row(y), 1280 * 4), 0) << "row " << y;
    }
    sk::Texture wrongSize(1280, 718);
    EXPECT_FALSE(scaler.ProcessInto(source.get(), wrongSize));
    EXPECT_FALSE(scaler.ProcessInto(nullptr, target));
}

// The rows are shared out in bands among the scaler's threads: whatever their number, and
// frame after frame on the same threads, every output pixel is the one a single thread makes.
TEST(ScalerTest, ThreadsShareTheRowsWithoutChangingAPixel) {
    struct Case {
        uint32_t sourceWidth, sourceHeight, outWidth, outHeight;
    };
    // Output heights that do not divide evenly into bands; all above the threading threshold.
    const Case cases[] = {{3840, 2160, 2560, 1440},
                          {1281, 721, 1280, 720},
                          {997, 613, 700, 401},
                          {640, 360, 1282, 362}};
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " -> "
                                        << c.outWidth << "x" << c.outHeight);
        const sk::TexturePtr sources[] = {RandomTexture(device, c.sourceWidth, c.sourceHeight, 1),
                                          RandomTexture(device, c.sourceWidth, c.sourceHeight, 2)};
        sk::Scaler single(0);
        ASSERT_TRUE(single.Configure(&device, c.outWidth, c.outHeight));
        std::vector<std::vector<uint8_t>> expected;
        for (const auto& source : sources) {
            const sk::TexturePtr out = single.Process(source.get());
            ASSERT_NE(out, nullptr);
            expected.emplace_back(out->data(), out->data() + out->rowPitch() * c.outHeight);
        }
        for (unsigned helpers : {1u, 2u, 3u, 6u}) {
            sk::Scaler threaded(helpers);
            ASSERT_TRUE(threaded.Configure(&device, c.outWidth, c.outHeight));
            for (int frame = 0; frame < 6; ++frame) {
                const sk::TexturePtr out = threaded.Process(sources[frame % 2].get());
                ASSERT_NE(out, nullptr);
                ASSERT_EQ(std::memcmp(out->data(), expected[frame % 2].data(),
                                      expected[frame % 2].size()),
                          0)
                    << helpers << " helper threads, frame " << frame;
            }
        }
    }
}

TEST(ScalerTest, TextureLargerThanItsContentIsScaledWhole) {
    // Right after a window resize the texture still has the old size: the whole texture is
    // scaled, only the output size follows the content.
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    auto source = device.CreateTexture(400, 300);
    for (uint32_t y = 0; y < 300; ++y) {
        for (uint32_t x = 0; x < 400; ++x) {
            const uint8_t value = x < 200 ? 0 : 255;
            std::memset(source->row(y) + x * 4, value, 4);
        }
    }
    sk::Scaler scaler;
    ASSERT_TRUE(scaler.Configure(&device, 300, 200));
    const auto out = scaler.Process(source.get());
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width(), 300u);
    EXPECT_EQ(out->row(100)[10 * 4], 0);
    EXPECT_EQ(out->row(100)[289 * 4], 255);  // the right half of the texture lands on the right
}

TEST(ScalerTest, FailedTextureCreationIsReported) {
    struct NoMemoryDevice : sk::GpuDevice {
        NoMemoryDevice() : sk::GpuDevice(Adapter{}) {}
        sk::TexturePtr CreateTexture(uint32_t, uint32_t) override { return nullptr; }
    } device;
    sk::Scaler scaler;
    LogCapture log;
    EXPECT_FALSE(scaler.Configure(&device, 640, 480));
    EXPECT_EQ(CountOf(log.Text(), "[ERROR] Scaler: CreateTexture2D(dst) failed\n"), 1);
}

}  // namespace

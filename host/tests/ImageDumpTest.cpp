// PNG files written from textures, read back with libpng.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageDumpPngReader.h"
#include "capture/GpuDeviceSelection.h"
#include "capture/ImageDump.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets the fallback device from an empty adapter list and a fresh temporary folder.
class ImageDumpTest : public testing::Test {
  protected:
    sk::GpuDevicePtr device_ = sk::CreateGpuDeviceFrom({}, true);
    sk::test::TempDir dir_;
};

// Textures hold BGRA bytes and the PNG holds RGBA, so the saver must swap blue and red. For
// example, pixel (2,1) is stored as 20, 101, 203, 120 and must read back as 203, 101, 20, 120.
// Alpha must survive unchanged, so x = 0 keeps alpha 0 instead of being made opaque.
TEST_F(ImageDumpTest, WritesRgbaPixelsAndAlphaHonouringRowPitch) {
    // 5 pixels wide: 20 bytes of a 64-byte row, so the padding must be skipped.
    const sk::TexturePtr texture = device_->CreateTexture(5, 3);
    ASSERT_GT(texture->rowPitch(), 5u * 4);
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            uint8_t* p = texture->row(y) + x * 4;
            p[0] = static_cast<uint8_t>(10 * x);       // B
            p[1] = static_cast<uint8_t>(100 + y);      // G
            p[2] = static_cast<uint8_t>(200 + x + y);  // R
            p[3] = static_cast<uint8_t>(x * 60);       // A, kept as captured
        }
        // The padding after each row's 20 bytes is filled with 0xEE. If the saver read the
        // padding, the next row would start with 0xEE values and fail the checks.
        std::fill(texture->row(y) + 20, texture->row(y) + texture->rowPitch(), 0xEE);
    }
    const std::string path = (dir_.path() / "out.png").string();
    ASSERT_TRUE(sk::SaveTextureAsPng(device_.get(), texture.get(), path));
    const auto image = sk::test::ReadPng(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 3u);
    EXPECT_EQ(image->bitDepth, 8);
    // Colour type 6 with bit depth 8 shows the alpha channel was written and not dropped.
    EXPECT_EQ(image->colorType, 6);  // RGBA
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            const uint8_t* p = image->at(x, y);
            EXPECT_EQ(p[0], 200 + x + y);
            EXPECT_EQ(p[1], 100 + y);
            EXPECT_EQ(p[2], 10 * x);
            EXPECT_EQ(p[3], x * 60);
        }
    }
}

TEST_F(ImageDumpTest, FullHdTextureRoundTrips) {
    const sk::TexturePtr texture = device_->CreateTexture(1920, 1080);
    // Offset 1919 * 4 + 2 is the red byte of the last pixel in BGRA order. It must reappear as the
    // first byte of that pixel in the PNG.
    texture->row(1079)[1919 * 4 + 2] = 0xAB;
    texture->row(1079)[1919 * 4 + 3] = 0xFF;
    const std::string path = (dir_.path() / "hd.png").string();
    ASSERT_TRUE(sk::SaveTextureAsPng(device_.get(), texture.get(), path));
    const auto image = sk::test::ReadPng(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 1920u);
    EXPECT_EQ(image->height, 1080u);
    EXPECT_EQ(image->at(1919, 1079)[0], 0xAB);
    EXPECT_EQ(image->at(1919, 1079)[3], 0xFF);
    // A pixel never written reads back with alpha 0.
    EXPECT_EQ(image->at(0, 0)[3], 0);
}

// Each failure is reported on stderr with the step that failed. A missing folder fails when the
// output stream is opened. A 0x0 texture fails at encoder initialisation, and no empty.png is left
// behind.
TEST_F(ImageDumpTest, FailuresLogTheirStepAndLeaveNoFile) {
    const sk::TexturePtr texture = device_->CreateTexture(4, 4);
    const sk::TexturePtr empty = device_->CreateTexture(0, 0);
    testing::internal::CaptureStderr();
    const bool missingFolder = sk::SaveTextureAsPng(
        device_.get(), texture.get(), (dir_.path() / "no/such/folder/x.png").string());
    const bool emptyImage =
        sk::SaveTextureAsPng(device_.get(), empty.get(), (dir_.path() / "empty.png").string());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missingFolder);
    EXPECT_FALSE(emptyImage);
    EXPECT_NE(log.find("][ERROR] ImageDump: cannot open output stream\n"), std::string::npos);
    EXPECT_NE(log.find("][ERROR] ImageDump: encoder init failed\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.path() / "empty.png"));
}

// A null texture or a null device only returns false: nothing is printed on either stream and no
// file is created.
TEST_F(ImageDumpTest, NullArgumentsFailSilently) {
    const sk::TexturePtr texture = device_->CreateTexture(4, 4);
    const std::string path = (dir_.path() / "x.png").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sk::SaveTextureAsPng(device_.get(), nullptr, path));
    EXPECT_FALSE(sk::SaveTextureAsPng(nullptr, texture.get(), path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace

// EncoderFactory: probe order and lines for each combination of runtimes present.

#include <gtest/gtest.h>

#include <filesystem>

#include "EncodeTestSupport.h"
#include "encode/AmfEncoder.h"
#include "encode/EncoderFactory.h"
#include "encode/EncoderRuntime.h"
#include "encode/IntelEncoder.h"
#include "encode/NvencEncoder.h"
#include "fakes/FakeRuntime.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using sk::test::FakeRuntime;

// The encoder class Create's result must have, or None for a null result.
enum class Chosen { Nvenc, Amf, Qsv, None };

// One combination of runtime files, the encoder Create must return for it, and the exact log it
// must print once line prefixes are stripped.
struct FactoryCase {
    std::vector<std::pair<std::string, std::string>> runtimes;  // fake variant/file, copied as name
    Chosen chosen;
    std::string log;
};

class EncoderFactoryTest : public testing::TestWithParam<FactoryCase> {};

// Lines printed when a runtime is absent, shared by the cases that probe past it.
const char* kNoNvenc = "[INFO ] EncoderFactory: NVENC no disponible (¿sin GPU NVIDIA?)\n";
const char* kNoAmf = "[INFO ] EncoderFactory: AMF no disponible (¿sin GPU AMD?)\n";

// Builds a directory holding only the case's runtime files, points the factory at it and records
// just what Create logs; the directory setting is reset before the checks so later tests do not
// probe this one.
TEST_P(EncoderFactoryTest, ProbesInOrderAndLogsWhatItFound) {
    const FactoryCase c = GetParam();
    sk::test::TempDir dir;
    for (const auto& [source, name] : c.runtimes) {
        fs::copy_file(FakeRuntime::Folder("") / source, dir.path() / name);
    }
    sk::SetEncoderRuntimeDirectory(dir.path());
    std::unique_ptr<sk::IEncoder> encoder;
    std::string text;
    {
        sk::test::LogCapture log;
        encoder = sk::EncoderFactory::Create();
        text = log.Text();
    }
    sk::SetEncoderRuntimeDirectory({});
    EXPECT_EQ(sk::test::WithoutTimestamps(text), c.log);
    switch (c.chosen) {
        case Chosen::Nvenc:
            EXPECT_NE(dynamic_cast<sk::NvencEncoder*>(encoder.get()), nullptr);
            break;
        case Chosen::Amf:
            EXPECT_NE(dynamic_cast<sk::AmfEncoder*>(encoder.get()), nullptr);
            break;
        case Chosen::Qsv:
            EXPECT_NE(dynamic_cast<sk::IntelEncoder*>(encoder.get()), nullptr);
            break;
        case Chosen::None:
            EXPECT_EQ(encoder, nullptr);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderFactoryTest,
    testing::Values(
        FactoryCase{{{"nvenc/libnvEncodeAPI64.so", "libnvEncodeAPI64.so"},
                     {"amf/libamfrt64.so", "libamfrt64.so"}},
                    Chosen::Nvenc,
                    "[INFO ] EncoderFactory: NVENC (NVIDIA) seleccionado\n"},
        FactoryCase{{{"amf/libamfrt64.so", "libamfrt64.so"}, {"vpl/libvpl.so", "libvpl.so"}},
                    Chosen::Amf,
                    std::string(kNoNvenc) + "[INFO ] EncoderFactory: AMF (AMD) seleccionado\n"},
        FactoryCase{
            {{"vpl/libvpl.so", "libmfxhw64.so"}},
            Chosen::Qsv,
            std::string(kNoNvenc) + kNoAmf + "[INFO ] EncoderFactory: QSV (Intel) seleccionado\n"},
        FactoryCase{
            {},
            Chosen::None,
            std::string(kNoNvenc) + kNoAmf +
                "[INFO ] EncoderFactory: QSV no disponible (¿sin GPU Intel?)\n"
                "[ERROR] EncoderFactory: ningún encoder de hardware disponible. Se requiere "
                "GPU NVIDIA (NVENC), AMD (AMF) o Intel (QSV).\n"}));

// Create picks NVENC because its library file is present and loads, although it lacks the entry
// points; AMF is present but not chosen, and the failure shows only as Init returning false.
TEST(EncoderFactoryRuntimes, ARuntimeThatLoadsButFailsDoesNotFallBack) {
    // A file that loads as a library but has none of NVENC's entry points.
    sk::test::TempDir dir;
    fs::copy_file(FakeRuntime::Folder("nvenc-no-create") / "libnvEncodeAPI64.so",
                  dir.path() / "libnvEncodeAPI64.so");
    fs::copy_file(FakeRuntime::Folder("amf") / "libamfrt64.so", dir.path() / "libamfrt64.so");
    sk::SetEncoderRuntimeDirectory(dir.path());
    auto encoder = sk::EncoderFactory::Create();
    ASSERT_NE(dynamic_cast<sk::NvencEncoder*>(encoder.get()), nullptr);
    sk::GpuDevice device{sk::GpuDevice::Adapter{}};
    // Its text is never read; it keeps Init's error lines out of the test output.
    sk::test::LogCapture log;
    EXPECT_FALSE(encoder->Init(&device, {}));
    sk::SetEncoderRuntimeDirectory({});
}

}  // namespace

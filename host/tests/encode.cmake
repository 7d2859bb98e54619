# Video encoding: encoders over test builds of the stand-in runtimes (scripted failures), the
# scaler, and the encode-test mode of the real program.
include(${CMAKE_SOURCE_DIR}/host/runtimes/Runtimes.cmake)

set(SK_FAKE_RUNTIMES ${CMAKE_BINARY_DIR}/fake-runtimes)
set(SK_FAKES ${CMAKE_CURRENT_LIST_DIR}/fakes)
sk_add_encoder_runtime(TARGET sk_fake_nvenc VENDOR nvenc OUTPUT_NAME libnvEncodeAPI64.so
                       OUTPUT_DIR ${SK_FAKE_RUNTIMES}/nvenc FAULTS ${SK_FAKES}/ScriptedFaults.cpp)
sk_add_encoder_runtime(TARGET sk_fake_nvenc_no_version VENDOR nvenc
                       OUTPUT_NAME libnvEncodeAPI64.so OUTPUT_DIR ${SK_FAKE_RUNTIMES}/nvenc-no-version
                       FAULTS ${SK_FAKES}/ScriptedFaults.cpp
                       EXPORTS ${SK_FAKES}/nvenc-without-version.map)
sk_add_encoder_runtime(TARGET sk_fake_nvenc_no_create VENDOR nvenc
                       OUTPUT_NAME libnvEncodeAPI64.so OUTPUT_DIR ${SK_FAKE_RUNTIMES}/nvenc-no-create
                       FAULTS ${SK_FAKES}/ScriptedFaults.cpp
                       EXPORTS ${SK_FAKES}/nvenc-without-create.map)


add_library(sk_encode_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/EncodeTestSupport.cpp
            ${SK_FAKES}/FakeRuntime.cpp)
target_include_directories(sk_encode_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The tests decode what was encoded and convert it back to BGRA with libswscale.
pkg_check_modules(SK_TEST_SWSCALE REQUIRED IMPORTED_TARGET libswscale)
target_link_libraries(sk_encode_test_support PUBLIC sk_encode sk_capture PkgConfig::SK_FFMPEG
                      PkgConfig::SK_TEST_SWSCALE GTest::gtest)

sk_add_test(NAME encode_nvenc_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/NvencEncoderTest.cpp
            LIBS sk_encode_test_support)

sk_add_test(NAME encode_scaler_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScalerTest.cpp
            LIBS sk_encode_test_support)

sk_add_encoder_runtime(TARGET sk_fake_amf VENDOR amf OUTPUT_NAME libamfrt64.so
                       OUTPUT_DIR ${SK_FAKE_RUNTIMES}/amf FAULTS ${SK_FAKES}/ScriptedFaults.cpp)
sk_add_encoder_runtime(TARGET sk_fake_amf_no_init VENDOR amf OUTPUT_NAME libamfrt64.so
                       OUTPUT_DIR ${SK_FAKE_RUNTIMES}/amf-no-init
                       FAULTS ${SK_FAKES}/ScriptedFaults.cpp EXPORTS ${SK_FAKES}/amf-without-init.map)
sk_add_encoder_runtime(TARGET sk_fake_vpl VENDOR vpl OUTPUT_NAME libvpl.so
                       OUTPUT_DIR ${SK_FAKE_RUNTIMES}/vpl FAULTS ${SK_FAKES}/ScriptedFaults.cpp)
sk_add_encoder_runtime(TARGET sk_fake_vpl_no_init VENDOR vpl OUTPUT_NAME libvpl.so
                       OUTPUT_DIR ${SK_FAKE_RUNTIMES}/vpl-no-init
                       FAULTS ${SK_FAKES}/ScriptedFaults.cpp
                       EXPORTS ${SK_FAKES}/vpl-without-encode-init.map)
set(SK_FAKE_RUNTIME_TARGETS sk_fake_nvenc sk_fake_nvenc_no_version sk_fake_nvenc_no_create
    sk_fake_amf sk_fake_amf_no_init sk_fake_vpl sk_fake_vpl_no_init)
if(TARGET encode_nvenc_test)
    add_dependencies(encode_nvenc_test ${SK_FAKE_RUNTIME_TARGETS})
endif()

sk_add_test(NAME encode_vendors_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/AmfEncoderTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/QsvEncoderTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/EncoderFactoryTest.cpp
            LIBS sk_encode_test_support)
if(TARGET encode_vendors_test)
    add_dependencies(encode_vendors_test ${SK_FAKE_RUNTIME_TARGETS})
endif()

if(NOT SK_UNIT_TESTS_ONLY)
    sk_add_test(NAME encode_mode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EncodeModeTest.cpp
                LIBS sk_encode_test_support TIMEOUT 120)
    add_dependencies(encode_mode_test skylark-host sk_encoder_runtimes)
    if(TARGET skylark-demo-game)
        add_dependencies(encode_mode_test skylark-demo-game)
    endif()
endif()

# VP8 for browsers without H.264: libvpx, decoded back with libavcodec's VP8 decoder.
sk_add_test(NAME encode_vp8_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/Vp8EncoderTest.cpp
            LIBS sk_encode_test_support)

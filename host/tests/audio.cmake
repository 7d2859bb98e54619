# Audio: the game process's sound and the Opus encoder.
sk_add_test(NAME audio_unit_test UNIT LABELS tsan
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpusAudioEncoderTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/AudioPcmMixerTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/AudioCaptureTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/AudioProcessTreeTest.cpp
            LIBS sk_audio PkgConfig::OPUS)

if(NOT SK_UNIT_TESTS_ONLY)
    # sk-tone: plays a sine through PulseAudio for the tests and benchmarks.
    pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
    add_executable(sk-tone ${CMAKE_CURRENT_LIST_DIR}/tools/SkTone.cpp)
    target_link_libraries(sk-tone PRIVATE PkgConfig::PULSE_SIMPLE m)
endif()
sk_add_test(NAME audio_pulse_test TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPulseCaptureTest.cpp
            LIBS sk_audio PkgConfig::OPUS)
if(TARGET audio_pulse_test)
    add_dependencies(audio_pulse_test sk-tone)
endif()

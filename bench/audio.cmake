# Audio: Opus encoder cost per 20 ms frame and capture-path latency (private PulseAudio server).
add_executable(sk-audio-bench ${CMAKE_CURRENT_LIST_DIR}/audio/AudioBench.cpp)
target_link_libraries(sk-audio-bench PRIVATE sk_audio sk_test_support PkgConfig::OPUS)
add_custom_target(bench_audio COMMAND sk-audio-bench DEPENDS sk-audio-bench sk-tone
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                  COMMENT "Audio benchmarks")
add_dependencies(bench bench_audio)

# Video path: scaler and encoder per-frame times against libx264 called in-process with the same
# settings on the same frames; BGRA->I420 with libswscale against libyuv.
pkg_check_modules(SK_BENCH_X264 REQUIRED IMPORTED_TARGET x264 libswscale libavutil)
find_library(SK_BENCH_LIBYUV yuv REQUIRED)
add_executable(encode_bench ${CMAKE_CURRENT_LIST_DIR}/EncodeBench.cpp)
target_link_libraries(encode_bench PRIVATE sk_encode sk_capture PkgConfig::SK_BENCH_X264
                      ${SK_BENCH_LIBYUV})
add_dependencies(encode_bench sk_encoder_runtimes)
add_custom_target(encode_bench_run COMMAND encode_bench DEPENDS encode_bench
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin USES_TERMINAL)
add_dependencies(bench encode_bench_run)

# Encoder threading: sliced against frame threads, 1 to 4 threads, on the busy demo game
# captured live at 1920x1080 (its X server, the game and the capture all running).
add_executable(encode_threads_bench ${CMAKE_CURRENT_LIST_DIR}/EncodeThreadsBench.cpp)
target_link_libraries(encode_threads_bench PRIVATE sk_capture sk_test_support
                      PkgConfig::SK_BENCH_X264 ${SK_BENCH_LIBYUV})
add_dependencies(encode_threads_bench skylark-demo-game)
add_custom_target(encode_threads_bench_run
                  COMMAND ${CMAKE_COMMAND} -E env SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin
                          $<TARGET_FILE:encode_threads_bench>
                  DEPENDS encode_threads_bench USES_TERMINAL)
add_dependencies(bench encode_threads_bench_run)

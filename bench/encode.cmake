# Video path: scaler and encoder per-frame times against GStreamer's x264enc on the same frames.
add_executable(encode_bench ${CMAKE_CURRENT_LIST_DIR}/EncodeBench.cpp)
target_link_libraries(encode_bench PRIVATE sk_encode sk_capture)
add_dependencies(encode_bench sk_encoder_runtimes)
add_custom_target(encode_bench_run COMMAND encode_bench DEPENDS encode_bench
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin USES_TERMINAL)
add_dependencies(bench encode_bench_run)

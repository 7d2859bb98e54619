# Capture: frames per second and CPU time per 1920x1080 frame of our X11 capture, against
# GStreamer's ximagesrc on the same display in the same run.
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/CaptureBench.cpp)
target_link_libraries(capture_bench PRIVATE sk_capture sk_test_support)
add_dependencies(capture_bench sk-test-windows)
add_custom_target(run_capture_bench COMMAND ${CMAKE_COMMAND} -E env SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin
                  $<TARGET_FILE:capture_bench> DEPENDS capture_bench USES_TERMINAL)
add_dependencies(bench run_capture_bench)

# Peer connection: CPU cost of SendVideo per 30 kB access unit and per peer for 1, 2 and 4
# players on loopback, against memcpy and a bare rtph264pay pipeline in the same run.
pkg_check_modules(SK_NET_BENCH_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0)
add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/NetBench.cpp)
target_link_libraries(net_bench PRIVATE sk_net sk_net_test_peer PkgConfig::SK_NET_BENCH_GST)
add_custom_target(run_net_bench COMMAND $<TARGET_FILE:net_bench> DEPENDS net_bench
                  USES_TERMINAL)
add_dependencies(bench run_net_bench)

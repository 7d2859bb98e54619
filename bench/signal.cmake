# skylark-signal under load: sessions, players joining, candidates relayed, players leaving.
if(TARGET skylark-signal)
    add_executable(signal_load_bench ${CMAKE_CURRENT_LIST_DIR}/SignalLoadBench.cpp)
    target_link_libraries(signal_load_bench PRIVATE sk_ws_test_client sk_test_support)
    add_dependencies(signal_load_bench skylark-signal)
    add_custom_target(bench_signal
                      COMMAND ${CMAKE_COMMAND} -E env SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin
                              $<TARGET_FILE:signal_load_bench>
                      DEPENDS signal_load_bench USES_TERMINAL)
    add_dependencies(bench bench_signal)
endif()

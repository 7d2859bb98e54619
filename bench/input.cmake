# Virtual controllers: cost per gamepad message to the bus's acknowledgement, four-player rate.
add_executable(input_bench ${CMAKE_CURRENT_LIST_DIR}/InputBench.cpp)
target_link_libraries(input_bench PRIVATE sk_input sk_test_support)
add_dependencies(input_bench skylark-bus)
add_custom_target(run_input_bench COMMAND ${CMAKE_COMMAND} -E env SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin
                  $<TARGET_FILE:input_bench> DEPENDS input_bench)
add_dependencies(bench run_input_bench)

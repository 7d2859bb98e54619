# Serve mode: glass-to-glass latency, host CPU per player count, input latency. Needs node and
# runs inside a network namespace of its own (scripts/in-netns).
find_program(SK_SERVE_BENCH_NODE node)
if(SK_SERVE_BENCH_NODE)
    add_custom_target(bench_serve
                      COMMAND ${CMAKE_COMMAND} -E env SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin
                              ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_SERVE_BENCH_NODE}
                              ${CMAKE_CURRENT_LIST_DIR}/serve/serve.bench.js
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} USES_TERMINAL)
    add_dependencies(bench_serve skylark-host skylark-signal skylark-bus skylark-demo-game)
    add_dependencies(bench bench_serve)
endif()

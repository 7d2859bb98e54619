# Streaming over constrained links (token bucket, random loss, a step down, two players), with
# the host's rate adaptation and with it switched off as the reference. Needs node and root;
# makes its own network namespaces. The full run takes about a quarter of an hour:
# SK_BENCH_SHORT=1 shortens every condition, SK_BENCH_CONDITION=4mbit (or a list) runs some.
find_program(SK_NETADAPT_BENCH_NODE node)
if(SK_NETADAPT_BENCH_NODE)
    add_custom_target(bench_netadapt
                      COMMAND ${CMAKE_COMMAND} -E env SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin
                              ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NETADAPT_BENCH_NODE}
                              ${CMAKE_CURRENT_LIST_DIR}/netadapt/netadapt.bench.js
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} USES_TERMINAL)
    add_dependencies(bench_netadapt skylark-host skylark-signal skylark-bus skylark-demo-game)
    add_dependencies(bench bench_netadapt)
endif()

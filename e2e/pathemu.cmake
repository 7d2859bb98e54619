# The path emulator (e2e/pathemu/): a user-space forwarder between two veth ends of a middle
# namespace with delay, jitter, a rate limit with a bloated drop-tail queue, random and bursty
# loss, changeable mid-run. Its models are unit-tested; the self-test builds the topology with
# e2e/lib/pathemu.js and measures the emulator from outside. The self-test needs root, ethtool
# and iperf3.
set(SK_PATHEMU_DIR ${CMAKE_CURRENT_LIST_DIR}/pathemu)
find_program(SK_PATHEMU_NODE node)
find_program(SK_PATHEMU_ETHTOOL ethtool PATHS /usr/sbin /sbin)
find_program(SK_PATHEMU_IPERF3 iperf3)
if(NOT SK_PATHEMU_NODE OR NOT SK_PATHEMU_ETHTOOL OR NOT SK_PATHEMU_IPERF3)
    message(STATUS "node, ethtool or iperf3 not found: the path emulator self-test is not registered")
    return()
endif()
add_test(NAME pathemu_e2e_selftest
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_PATHEMU_NODE} --test
                 ${SK_PATHEMU_DIR}/pathemu.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(pathemu_e2e_selftest PROPERTIES LABELS "netlab;integration" TIMEOUT 180
                     ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

# Serve mode end to end: the demo game, skylark-host, skylark-signal, skylark-bus and Chromium
# players, each test file inside a network namespace of its own (scripts/in-netns).
find_program(SK_SERVE_NODE node)
if(NOT SK_SERVE_NODE)
    message(STATUS "node not found: the serve end-to-end tests are not registered")
    return()
endif()
foreach(name serve admission relay player-page https-player firefox players)
    add_test(NAME serve_e2e_${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_SERVE_NODE} --test
                     ${CMAKE_CURRENT_LIST_DIR}/serve/${name}.test.js
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(serve_e2e_${name} PROPERTIES LABELS "serve;browser;integration"
                         TIMEOUT 180 ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endforeach()
# The join/leave soak and the late player's window switch measure threads, descriptors and
# timing on the host: run alone, with room for a slow machine.
set_tests_properties(serve_e2e_players PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
# Firefox and Chromium players together: while another test's Chromium runs on the same machine
# at the same time, this test's Chromium player sometimes never completes ICE (seen only then,
# never with the test alone or beside CPU load). Run alone until that is understood.
set_tests_properties(serve_e2e_firefox PROPERTIES RUN_SERIAL TRUE)
# Known unreliable (a Chromium player's ICE sometimes never completes; a Firefox player's VP8
# stream sometimes loses most of its packets): labelled so that the test command can leave it
# out until those faults are fixed. Run it with `ctest -L unreliable`.
set_property(TEST serve_e2e_firefox APPEND PROPERTY LABELS unreliable)

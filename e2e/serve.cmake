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
# Firefox and Chromium players together, each browser a full session: run alone, so that the
# two browsers' start-up is not also shared with another test's.
set_tests_properties(serve_e2e_firefox PROPERTIES RUN_SERIAL TRUE)

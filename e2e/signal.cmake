# The player and host pages: the input encoding under `node --test`, and browser tests that
# run skylark-signal, scripted hosts and Chromium inside a network namespace of their own.
find_program(SK_NODE node)
if(NOT SK_NODE)
    message(STATUS "node not found: the page tests are not registered")
    return()
endif()

add_test(NAME signal_input_encoding
         COMMAND ${SK_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/signal/input.test.js)
set_tests_properties(signal_input_encoding PROPERTIES LABELS "signal;integration" TIMEOUT 60)

# Player page and host page in Chromium against skylark-signal and a scripted host.
add_test(NAME signal_pages_browser
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/signal/pages.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(signal_pages_browser PROPERTIES
                     LABELS "signal;browser;integration" TIMEOUT 180
                     ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

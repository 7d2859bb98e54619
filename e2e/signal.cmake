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

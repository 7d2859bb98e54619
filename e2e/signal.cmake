# The player and host pages: the input encoding under `node --test`, and browser tests that
# run skylark-signal, scripted hosts and Chromium inside a network namespace of their own.
find_program(SK_NODE node)
if(NOT SK_NODE)
    message(STATUS "node not found: the page tests are not registered")
    return()
endif()

# The pages' pure logic: the input message, the on-screen pad, the connection watch.
foreach(pair "input_encoding:input" "touch_pad:touch-pad" "connection_watch:connection-watch")
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    add_test(NAME signal_${name}
             COMMAND ${SK_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/signal/${file}.test.js)
    set_tests_properties(signal_${name} PROPERTIES LABELS "signal;integration" TIMEOUT 60)
endforeach()

# Player page and host page in Chromium against skylark-signal and a scripted host.
add_test(NAME signal_pages_browser
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/signal/pages.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(signal_pages_browser PROPERTIES
                     LABELS "signal;browser;integration" TIMEOUT 180
                     ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

# The join link's QR code on the terminal and on the host page, read back with zbarimg.
add_test(NAME signal_join_qr
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/signal/qr.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(signal_join_qr PROPERTIES
                     LABELS "signal;browser;integration" TIMEOUT 120
                     ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

# Debian's Firefox ESR as a player against the scripted host (VP8 in its offer).
add_test(NAME signal_firefox_player
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/signal/firefox.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(signal_firefox_player PROPERTIES
                     LABELS "signal;browser;integration" TIMEOUT 150
                     ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

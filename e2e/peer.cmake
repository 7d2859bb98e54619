# sk::PeerConnection against headless Chromium: a host program streams generated H.264 and Opus
# to a page that answers the offer and sends on "input"; all inside a network namespace.
add_executable(sk-peer-host ${CMAKE_CURRENT_LIST_DIR}/peer/PeerHost.cpp)
target_link_libraries(sk-peer-host PRIVATE sk_net sk_net_test_peer)

find_program(SK_NODE node)
if(NOT SK_NODE)
    message(STATUS "node not found: the peer browser test is not registered")
    return()
endif()
add_test(NAME peer_chromium_browser
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/peer/peer.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(peer_chromium_browser PROPERTIES
                     LABELS "net;browser;integration" TIMEOUT 90
                     ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

# Signaling client and peer connection.
sk_add_test(NAME signaling_protocol_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignalingProtocolTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionIceTest.cpp
            LIBS sk_net)
sk_add_test(NAME peer_connection_clock_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTrackClockTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionAnswerTest.cpp
            LIBS sk_net)
sk_add_test(NAME bandwidth_estimator_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/BandwidthEstimatorTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/PacerTest.cpp
            LIBS sk_net)
sk_add_test(NAME network_controller_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkControllerTest.cpp LIBS sk_net)
# Talks to an in-process WebSocket server on loopback.
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
sk_add_test(NAME signaling_client_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignalingClientTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/SignalingTestServer.cpp
            LIBS sk_net Boost::headers OpenSSL::SSL OpenSSL::Crypto)
# Two real WebRTC peers in one process, on loopback.
pkg_check_modules(SK_NET_TEST_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0
                  gstreamer-rtp-1.0 gstreamer-sdp-1.0 gstreamer-video-1.0 gstreamer-webrtc-1.0
                  nice libavcodec libavutil)
# The answering peer and the H.264 test encoder, shared with the browser test's host program
# and the fan-out benchmark.
add_library(sk_net_test_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTestPeer.cpp)
target_include_directories(sk_net_test_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sk_net_test_peer PUBLIC sk_net PRIVATE PkgConfig::SK_NET_TEST_GST)
sk_add_test(NAME peer_connection_test TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTest.cpp
            LIBS sk_net sk_net_test_peer PkgConfig::SK_NET_TEST_GST)
sk_add_test(NAME peer_connection_release_test TIMEOUT 180
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionReleaseTest.cpp
            LIBS sk_net sk_net_test_peer PkgConfig::SK_NET_TEST_GST)

# Signaling client and peer connection.
sk_add_test(NAME signaling_protocol_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignalingProtocolTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionIceTest.cpp
            LIBS sk_net)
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
sk_add_test(NAME peer_connection_test TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/PeerConnectionTestPeer.cpp
            LIBS sk_net PkgConfig::SK_NET_TEST_GST)

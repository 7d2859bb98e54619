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

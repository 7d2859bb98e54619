# skylark-signal over real WebSocket connections on loopback (starts its own server).
add_library(sk_ws_test_client STATIC ${CMAKE_CURRENT_LIST_DIR}/WsTestClient.cpp)
target_include_directories(sk_ws_test_client PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sk_ws_test_client PUBLIC Boost::headers nlohmann_json::nlohmann_json
                      Threads::Threads)

sk_add_test(NAME signal_server_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignalServerTest.cpp
            LIBS sk_ws_test_client OpenSSL::SSL OpenSSL::Crypto
            LABELS signal
            TIMEOUT 120)
add_dependencies(signal_server_test skylark-signal)

sk_add_test(NAME signal_certificate_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelfSignedCertificateTest.cpp
            LIBS sk_signal OpenSSL::Crypto
            LABELS signal)

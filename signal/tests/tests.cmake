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

# Per-player relay logins against Debian's coturn, inside a network namespace of its own.
find_program(SK_TURNSERVER turnserver)
find_program(SK_TURN_CLIENT turnutils_uclient)
if(SK_TURNSERVER AND SK_TURN_CLIENT)
    add_executable(signal_relay_test ${CMAKE_CURRENT_LIST_DIR}/SignalRelayTest.cpp)
    target_link_libraries(signal_relay_test PRIVATE sk_ws_test_client sk_test_support
                          GTest::gtest GTest::gtest_main Threads::Threads)
    add_dependencies(signal_relay_test skylark-signal)
    add_test(NAME signal_relay_test
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns $<TARGET_FILE:signal_relay_test>)
    set_tests_properties(signal_relay_test PROPERTIES
                         TIMEOUT 120 LABELS "signal;integration"
                         ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
else()
    message(STATUS "coturn not found: signal_relay_test is not registered")
endif()

sk_add_test(NAME signal_certificate_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelfSignedCertificateTest.cpp
            LIBS sk_signal OpenSSL::Crypto
            LABELS signal)

# Virtual controllers: input messages, the bus client, the hub, and skylark-bus.
set(SK_INPUT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(sk_input_test_bus STATIC ${SK_INPUT_TEST_DIR}/InputTestBus.cpp)
target_include_directories(sk_input_test_bus PUBLIC ${SK_INPUT_TEST_DIR})
target_link_libraries(sk_input_test_bus PUBLIC sk_input sk_bus_core)

sk_add_test(NAME input_message_test UNIT
            SOURCES ${SK_INPUT_TEST_DIR}/InputMessageTest.cpp
            LIBS sk_input sk_input_test_bus)
sk_add_test(NAME input_vigem_client_test UNIT
            SOURCES ${SK_INPUT_TEST_DIR}/ViGEmClientTest.cpp
            LIBS sk_input sk_input_test_bus)
sk_add_test(NAME input_bus_service_test UNIT
            SOURCES ${SK_INPUT_TEST_DIR}/BusServiceTest.cpp
            LIBS sk_bus_core sk_input_test_bus)

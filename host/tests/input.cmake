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

# Against a real skylark-bus --record started by each test.
if(NOT SK_UNIT_TESTS_ONLY)
    find_package(nlohmann_json REQUIRED)
    add_library(sk_input_bus_process STATIC ${SK_INPUT_TEST_DIR}/BusProcess.cpp)
    target_include_directories(sk_input_bus_process PUBLIC ${SK_INPUT_TEST_DIR})
    target_link_libraries(sk_input_bus_process PUBLIC sk_test_support nlohmann_json::nlohmann_json)
endif()
sk_add_test(NAME input_hub_test
            SOURCES ${SK_INPUT_TEST_DIR}/ViGEmHubTest.cpp
            LIBS sk_input sk_input_bus_process)

# Thread stress over the real socket transport and an in-process bus server (also under TSan).
sk_add_test(NAME input_stress_test UNIT LABELS tsan
            SOURCES ${SK_INPUT_TEST_DIR}/InputStressTest.cpp
            LIBS sk_input sk_bus_core sk_input_test_bus)

# Several requests in flight on one bus connection, against a scripted bus (also under TSan).
sk_add_test(NAME input_socket_device_test UNIT LABELS tsan
            SOURCES ${SK_INPUT_TEST_DIR}/SocketBusDeviceTest.cpp
            LIBS sk_input)

# Fuzzing: the same bodies run as a bounded random-input test in every build, and as libFuzzer
# programs (run briefly as tests) when the compiler is clang.
add_library(sk_input_fuzz_targets STATIC ${SK_INPUT_TEST_DIR}/InputFuzzTargets.cpp)
target_link_libraries(sk_input_fuzz_targets PUBLIC sk_input sk_bus_core)
sk_add_test(NAME input_fuzz_test UNIT
            SOURCES ${SK_INPUT_TEST_DIR}/InputFuzzTest.cpp
            LIBS sk_input_fuzz_targets)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT SK_SANITIZE STREQUAL "thread")
    # The code under test is compiled into each fuzzer so that libFuzzer sees its coverage.
    set(SK_INPUT_FUZZ_SOURCES ${SK_INPUT_TEST_DIR}/InputFuzzMain.cpp
        ${SK_INPUT_TEST_DIR}/InputFuzzTargets.cpp ${PROJECT_SOURCE_DIR}/host/src/input/InputMessage.cpp
        ${PROJECT_SOURCE_DIR}/host/src/input/BusProtocol.cpp ${PROJECT_SOURCE_DIR}/bus/BusService.cpp)
    set(fuzz_flags -fsanitize=fuzzer)
    if(SK_SANITIZE STREQUAL "")
        set(fuzz_flags -fsanitize=fuzzer,address,undefined)
    endif()
    foreach(target DecodeInput BusRequests)
        set(name input_fuzz_${target})
        add_executable(${name} ${SK_INPUT_FUZZ_SOURCES})
        target_compile_definitions(${name} PRIVATE SK_FUZZ_TARGET=Fuzz${target})
        target_include_directories(${name} PRIVATE ${SK_INPUT_TEST_DIR}
                                   ${PROJECT_SOURCE_DIR}/host/src ${PROJECT_SOURCE_DIR})
        target_compile_options(${name} PRIVATE ${fuzz_flags})
        target_link_options(${name} PRIVATE ${fuzz_flags})
        target_link_libraries(${name} PRIVATE sk_log)
        add_test(NAME ${name} COMMAND ${name} -runs=300000 -seed=1 -max_len=128)
        set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS "unit;fuzz")
    endforeach()
endif()
sk_add_test(NAME bus_program_test
            SOURCES ${SK_INPUT_TEST_DIR}/BusProgramTest.cpp
            LIBS sk_input sk_input_bus_process)
sk_add_test(NAME input_allocation_test UNIT
            SOURCES ${SK_INPUT_TEST_DIR}/InputAllocationTest.cpp
            LIBS sk_input sk_bus_core sk_input_test_bus)

# The bus socket against other local users (chown and setresuid: skipped without root).
sk_add_test(NAME bus_socket_security_test UNIT
            SOURCES ${SK_INPUT_TEST_DIR}/BusSocketSecurityTest.cpp
            LIBS sk_input sk_bus_core sk_input_test_bus)

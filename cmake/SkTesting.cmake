# sk_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [UNIT])
#
# Builds one GoogleTest program and registers it with CTest. UNIT marks tests that need no
# outside service (no X server, sound server, network peer): they also run under Address- and
# UndefinedBehaviorSanitizer. Every other test is an integration test and starts its own
# services. The label "tsan" marks thread stress tests, the only ones built under
# ThreadSanitizer.
find_package(GTest REQUIRED)

function(sk_add_test)
    cmake_parse_arguments(T "UNIT" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(SK_UNIT_TESTS_ONLY AND NOT T_UNIT)
        return()
    endif()
    if(SK_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sk_test_support GTest::gtest GTest::gmock
                          GTest::gtest_main Threads::Threads)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(labels ${T_LABELS})
    if(T_UNIT)
        list(APPEND labels unit)
    else()
        list(APPEND labels integration)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
                         ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;SK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

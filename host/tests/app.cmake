# Host application: entry, command line, configuration lookup, relay list.
sk_add_test(NAME log_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PrintableTextTest.cpp
            LIBS sk_log)
sk_add_test(NAME app_config_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/ConfigLookupTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/IceConfigTest.cpp
            LIBS sk_app)
sk_add_test(NAME host_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostProgramTest.cpp)

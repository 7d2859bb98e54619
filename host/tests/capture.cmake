# Desktop and capture: device choice, windows and game detection, capture, PNG dump.
pkg_check_modules(SK_CAPTURE_TEST_PNG REQUIRED IMPORTED_TARGET libpng)

sk_add_test(NAME capture_unit_test UNIT LABELS tsan
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/GpuDeviceSelectionTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/WindowEnumerationTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/CaptureSourceTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/FramePoolTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/WorkerGroupTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/ImageDumpTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/ImageDumpPngReader.cpp
            LIBS sk_capture PkgConfig::SK_CAPTURE_TEST_PNG)

if(NOT SK_UNIT_TESTS_ONLY)
    # The window-opening helper the X11 tests (and the capture benchmark) drive.
    pkg_check_modules(SK_CAPTURE_TEST_X11 REQUIRED IMPORTED_TARGET x11)
    add_executable(sk-test-windows ${CMAKE_CURRENT_LIST_DIR}/tools/TestWindows.cpp)
    target_link_libraries(sk-test-windows PRIVATE PkgConfig::SK_CAPTURE_TEST_X11)

    add_library(sk_capture_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/WindowTestHelper.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ImageDumpPngReader.cpp)
    target_include_directories(sk_capture_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(sk_capture_test_support PUBLIC sk_test_support
                          PkgConfig::SK_CAPTURE_TEST_PNG)
    add_dependencies(sk_capture_test_support sk-test-windows)

    sk_add_test(NAME capture_x11_test TIMEOUT 120
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowX11Test.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/CaptureX11Test.cpp
                LIBS sk_capture sk_capture_test_support)
    add_dependencies(capture_x11_test skylark-host)
endif()

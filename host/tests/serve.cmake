# Serve mode: demo game, approval prompt, admission and seats, capture target, serve session.
sk_add_test(NAME demo_options_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/DemoOptionsTest.cpp
            LIBS sk_demo)
if(NOT SK_UNIT_TESTS_ONLY)
    pkg_check_modules(SK_SERVE_TEST_X11 REQUIRED IMPORTED_TARGET x11)
    pkg_check_modules(SK_SERVE_TEST_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
    sk_add_test(NAME demo_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DemoGameTest.cpp
                LIBS sk_demo PkgConfig::SK_SERVE_TEST_X11 PkgConfig::SK_SERVE_TEST_PULSE TIMEOUT 120)
    add_dependencies(demo_game_test skylark-demo-game)
endif()
sk_add_test(NAME approval_prompt_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApprovalPromptTest.cpp
            LIBS sk_app)
if(NOT SK_UNIT_TESTS_ONLY)
    pkg_check_modules(SK_SERVE_TEST_XTST REQUIRED IMPORTED_TARGET xtst)
    sk_add_test(NAME approval_dialog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApprovalDialogTest.cpp
                LIBS sk_app PkgConfig::SK_SERVE_TEST_X11 PkgConfig::SK_SERVE_TEST_XTST TIMEOUT 120)
endif()
sk_add_test(NAME admission_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/AdmissionTest.cpp LIBS sk_app)
sk_add_test(NAME capture_target_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/CaptureTargetTest.cpp
            LIBS sk_app)
sk_add_test(NAME stream_rate_controller_test UNIT
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamRateControllerTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/AdaptiveStreamTest.cpp
            LIBS sk_app sk_encode_test_support)
sk_add_test(NAME serve_video_path_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServeVideoPathTest.cpp
            LIBS sk_app)
sk_add_test(NAME admission_stress_test UNIT LABELS tsan
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/AdmissionStressTest.cpp LIBS sk_app)
if(NOT SK_UNIT_TESTS_ONLY)
    sk_add_test(NAME serve_program_test
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServeProgramTest.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/SignalingTestServer.cpp
                LIBS Boost::headers OpenSSL::SSL OpenSSL::Crypto
                TIMEOUT 120)
endif()
sk_add_test(NAME frame_mailbox_test UNIT LABELS tsan
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameMailboxTest.cpp LIBS sk_app)
sk_add_test(NAME video_groups_test UNIT SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoGroupsTest.cpp
            LIBS sk_app)

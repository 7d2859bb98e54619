# sk_add_encoder_runtime(TARGET t VENDOR nvenc|amf|vpl OUTPUT_NAME name OUTPUT_DIR dir
#                        [FAULTS source.cpp] [EXPORTS version-script])
#
# Builds one stand-in encoder runtime: the vendor's entry points over the software encoder.
# The shipped runtimes take NoFaults.cpp; test builds pass a scripted-faults source and may
# narrow the exported symbols with a linker version script.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SK_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
# libyuv converts BGRA/NV12 to I420: about twenty times faster than libswscale on one core here
# (encode_bench prints both).
find_library(SK_LIBYUV yuv REQUIRED)
find_path(SK_LIBYUV_INCLUDE libyuv.h REQUIRED)

set(SK_RUNTIMES_DIR ${CMAKE_CURRENT_LIST_DIR})

if(NOT TARGET sk_runtime_codec)
    add_library(sk_runtime_codec STATIC ${SK_RUNTIMES_DIR}/common/SoftwareVideoEncoder.cpp)
    set_target_properties(sk_runtime_codec PROPERTIES POSITION_INDEPENDENT_CODE ON
                          CXX_VISIBILITY_PRESET hidden)
    target_include_directories(sk_runtime_codec PUBLIC ${SK_RUNTIMES_DIR}
                               ${SK_RUNTIMES_DIR}/../src)
    target_include_directories(sk_runtime_codec PRIVATE ${SK_LIBYUV_INCLUDE})
    target_link_libraries(sk_runtime_codec PUBLIC PkgConfig::SK_FFMPEG Threads::Threads
                          PRIVATE ${SK_LIBYUV})
endif()

function(sk_add_encoder_runtime)
    cmake_parse_arguments(R "" "TARGET;VENDOR;OUTPUT_NAME;OUTPUT_DIR;FAULTS;EXPORTS" "" ${ARGN})
    if(NOT R_FAULTS)
        set(R_FAULTS ${SK_RUNTIMES_DIR}/common/NoFaults.cpp)
    endif()
    file(GLOB vendor_sources ${SK_RUNTIMES_DIR}/${R_VENDOR}/*.cpp)
    add_library(${R_TARGET} MODULE ${vendor_sources} ${R_FAULTS})
    target_link_libraries(${R_TARGET} PRIVATE sk_runtime_codec)
    set_target_properties(${R_TARGET} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${R_OUTPUT_NAME}
                          LIBRARY_OUTPUT_DIRECTORY ${R_OUTPUT_DIR} CXX_VISIBILITY_PRESET hidden)
    # A runtime refers to nothing of the program: every symbol must resolve inside it.
    target_link_options(${R_TARGET} PRIVATE -Wl,--no-undefined)
    if(R_EXPORTS)
        target_link_options(${R_TARGET} PRIVATE -Wl,--version-script=${R_EXPORTS})
        set_target_properties(${R_TARGET} PROPERTIES LINK_DEPENDS ${R_EXPORTS})
    endif()
endfunction()

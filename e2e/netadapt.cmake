# Streaming over a constrained link: the busy demo game served to a player in a namespace of
# its own behind a 4 Mbit/s token bucket, then behind 2 % random loss (e2e/lib/netlab.js).
# Needs root, node, nft.
find_program(SK_NETADAPT_NODE node)
find_program(SK_NETADAPT_NFT nft PATHS /usr/sbin /sbin)
if(NOT SK_NETADAPT_NODE OR NOT SK_NETADAPT_NFT)
    message(STATUS "node or nft not found: the constrained-link end-to-end tests are not registered")
    return()
endif()
add_test(NAME netadapt_e2e_adapt
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NETADAPT_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/netadapt/adapt.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(netadapt_e2e_adapt PROPERTIES LABELS "serve;browser;integration;netlab"
                     TIMEOUT 240 ENVIRONMENT "SK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

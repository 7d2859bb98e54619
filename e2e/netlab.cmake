# The network lab (e2e/lib/netlab.js) on its own: namespaces joined by veth pairs, a token
# bucket on the host's uplink, random UDP loss by nftables. Needs root, iproute2 and nft.
find_program(SK_NETLAB_NODE node)
find_program(SK_NETLAB_NFT nft PATHS /usr/sbin /sbin)
if(NOT SK_NETLAB_NODE OR NOT SK_NETLAB_NFT)
    message(STATUS "node or nft not found: the network lab test is not registered")
    return()
endif()
add_test(NAME netlab_e2e_lab
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns ${SK_NETLAB_NODE} --test
                 ${CMAKE_CURRENT_LIST_DIR}/netlab/netlab.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(netlab_e2e_lab PROPERTIES LABELS "netlab;integration" TIMEOUT 150)

# The player page's latency and smoothness figures and the statistics overlay's reader, each a
# pure module tested under `node --test` with scripted numbers: nothing outside the process.
find_program(SK_PAGEUNIT_NODE node)
if(NOT SK_PAGEUNIT_NODE)
    message(STATUS "node not found: the page unit tests are not registered")
    return()
endif()
foreach(name latency smoothness stats)
    add_test(NAME pageunit_${name}
             COMMAND ${SK_PAGEUNIT_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/pageunit/${name}.test.js)
    set_tests_properties(pageunit_${name} PROPERTIES LABELS "unit;pages" TIMEOUT 60)
endforeach()

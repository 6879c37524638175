# kr_add_test(<name> SOURCES <files...> [LIBS <targets...>] [THREADED] [TIMEOUT <s>])
# One GoogleTest executable per module, each test case registered with ctest.
# THREADED suites also run in the ThreadSanitizer build (label "threaded").
include(GoogleTest)
function(kr_add_test name)
  cmake_parse_arguments(ARG "THREADED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${name})
  if(ARG_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY KR_THREADED_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The discovery script flattens a list given in PROPERTIES, so a second label would be lost:
  # the labels are set by a script that ctest reads after the discovered tests.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

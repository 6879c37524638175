# kr_add_test(<name> SOURCES <files...> [LIBS <targets...>] [THREADED] [TIMEOUT <s>] [SHARDS <n>]
#             [APART <gtest filter>...])
# One GoogleTest executable per module, run by ctest as <n> tests <name>.0 .. <name>.<n-1> (gtest's
# own sharding: each runs every n-th case, a failing case is named in its output). A sanitizer
# process's start and exit cost about half a CPU second, more than most cases, so the cases share a
# few processes; SHARDS lets ctest spread a long suite over the cores. TIMEOUT is per shard.
# Each APART filter (e.g. "Fixture.*:Other.*") runs in a process of its own, <name>.apart<i>,
# for cases that must not follow others in a process; the shards run every other case.
# THREADED suites also run in the ThreadSanitizer build (label "threaded").
# One case: <build>/tests/<module>/<name> --gtest_filter='Suite.Case'.
function(kr_add_test name)
  cmake_parse_arguments(ARG "THREADED" "TIMEOUT;SHARDS" "SOURCES;LIBS;APART" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  separate_arguments(suite_flags UNIX_COMMAND "${KR_SUITE_FLAGS}")
  target_compile_options(${name} PRIVATE ${suite_flags})
  set(labels ${name})
  if(ARG_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY KR_THREADED_TESTS ${name})
  endif()
  set(rest)
  set(index 0)
  foreach(filter ${ARG_APART})
    add_test(NAME ${name}.apart${index} COMMAND ${name} --gtest_filter=${filter})
    set_tests_properties(${name}.apart${index} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
    string(APPEND rest ":${filter}")
    math(EXPR index "${index} + 1")
  endforeach()
  if(rest)
    string(SUBSTRING "${rest}" 1 -1 rest)
    set(rest --gtest_filter=-${rest})
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name} ${rest})
    set_tests_properties(${name}.${shard} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}"
      LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()

# Programs and plug-ins live in bin/ (plug-ins in bin/modules) of the build folder, beside a copy of
# config/: the daemon starts programs from its own folder, so sample paths are relative to bin/.
add_custom_target(kr_config_copy ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/config ${CMAKE_BINARY_DIR}/bin/config
  COMMENT "Copying config/ to bin/config")

# kr_add_program(<name> SOURCES <files...> [LIBS <targets...>])
function(kr_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(${name} kr_config_copy)
endfunction()

# kr_add_module(<name> SOURCES <files...> [LIBS <targets...>]): a plug-in loaded with dlopen.
function(kr_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/modules)
  # Every symbol a plug-in uses must come from the libraries it links (the framework), never
  # from the program that loads it.
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# kr_expose(<target> <PUBLIC|INTERFACE> <name=folder>...): the target's users include
# "<name>/X.h" and nothing else of the tree. Each name is a link to the source folder inside an
# include folder of the target's own in the build tree, so a layer not linked is not on the path.
function(kr_expose target scope)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  # The first call of a configure run starts the folder afresh, so a folder a target no longer
  # exposes does not stay on its users' path (removing a link leaves its source folder alone).
  get_property(started GLOBAL PROPERTY KR_EXPOSED_${target})
  if(NOT started)
    file(REMOVE_RECURSE ${dir})
    set_property(GLOBAL PROPERTY KR_EXPOSED_${target} TRUE)
  endif()
  file(MAKE_DIRECTORY ${dir})
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 name)
    list(GET parts 1 folder)
    # A name may have folders of its own ("mdquoter/utils").
    get_filename_component(parent ${dir}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${dir}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# kr_add_layer(<name> FOLDERS <folder>... [LIBS <targets...>]): one static service layer over
# zaduviriv/src/<folder>/ (sources found by a glob, so a new file needs no edit here), included as
# "<folder>/X.h". A layer without sources yet is an INTERFACE target that carries its links.
function(kr_add_layer name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LIBS" ${ARGN})
  set(sources)
  set(exposed)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/zaduviriv/src/${folder}/*.cpp)
    list(APPEND sources ${found})
    list(APPEND exposed ${folder}=zaduviriv/src/${folder})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    kr_expose(${name} PUBLIC ${exposed})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    kr_expose(${name} INTERFACE ${exposed})
  endif()
endfunction()

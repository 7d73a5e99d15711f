# The system a source is for: a file named *_windows.cpp (or *_windows_test.cpp) is built for
# Windows only, a file named *_posix.cpp (or *_posix_test.cpp) everywhere else.
function(hollimar_drop_other_systems out_var)
  set(kept "")
  foreach(src ${ARGN})
    if(WIN32 AND src MATCHES "_posix(_test)?\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND src MATCHES "_windows(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# One library per top folder: every .cpp under the folder (subfolders included) is part of the
# library, every .cpp under a tests/ folder at any depth is part of the folder's one test
# program, registered with CTest as one test (or as TEST_SHARDS tests, see hollimar_add_test).
# So is every .cpp of the test kit's sub-folder that mirrors the folder (tests/support/server/
# for server/), which stands in its layer.
# Nothing is precompiled. A header of all of Asio (200 to 300 MB precompiled) cost each library
# file more to load than it saved parsing, 1 to 10 CPU seconds a file; GoogleTest and gMock's
# saved the test batches nothing measurable (the server tests' seven: 289 CPU seconds with it,
# 284 without, besides its own compile). And a precompiled header's bytes differ from one
# compile to the next, so one miss of it in the compiler cache made every file that includes it
# miss too.
function(hollimar_library name)
  cmake_parse_arguments(ARG "TESTS_NOT_ON_WINDOWS" "TEST_SHARDS" "DEPS;TEST_DEPS"
    ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE kit_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/tests/support/${folder}/*.cpp)
  hollimar_drop_other_systems(all_sources ${all_sources})
  hollimar_drop_other_systems(kit_sources ${kit_sources})
  set(sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    if(rel MATCHES "(^|/)tests/")
      list(APPEND test_sources ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC hollimar_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE hollimar_options ${ARG_DEPS})
  endif()
  list(APPEND test_sources ${kit_sources})
  # TESTS_NOT_ON_WINDOWS: the folder's test program needs what only the Linux build has.
  if(WIN32 AND ARG_TESTS_NOT_ON_WINDOWS)
    set(test_sources "")
  endif()
  if(HOLLIMAR_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
      hollimar_testsupport GTest::gmock GTest::gtest_main)
    # At the end of the folder's CMakeLists, after it has taken out what its system cannot run
    # (a deferred call's arguments are expanded when it runs, hence the name written in now).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL hollimar_batch_sources ${name}_tests)")
    if(ARG_TEST_SHARDS)
      hollimar_add_test(${name}_tests SHARDS ${ARG_TEST_SHARDS})
    else()
      hollimar_add_test(${name}_tests)
    endif()
  endif()
endfunction()

# Registers a test program with CTest as one test: the program runs all of its cases in one
# process (a process per case costs a sanitized start-up each). NAME and FILTER register a
# part of a program (a --gtest_filter pattern) as a test of its own, so slow suites run in
# parallel. SHARDS N registers that part as N tests, NAME.1 to NAME.N, each running every Nth
# case (GoogleTest's sharding), for a suite too long to stay within the time limit of one test
# on a loaded machine. --gtest_filter still works when the program is run by hand.
function(hollimar_add_test target)
  cmake_parse_arguments(ARG "" "NAME;FILTER;SHARDS" "" ${ARGN})
  set(test_name ${target})
  if(ARG_NAME)
    set(test_name ${ARG_NAME})
  endif()
  if(ARG_SHARDS)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      math(EXPR number "${shard} + 1")
      hollimar_add_test(${target} NAME ${test_name}.${number} FILTER "${ARG_FILTER}")
      get_test_property(${test_name}.${number} ENVIRONMENT env)
      list(APPEND env "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${shard}")
      set_tests_properties(${test_name}.${number} PROPERTIES ENVIRONMENT "${env}")
    endforeach()
    return()
  endif()
  set(args "")
  if(ARG_FILTER)
    set(args "--gtest_filter=${ARG_FILTER}")
  endif()
  add_test(NAME ${test_name} COMMAND ${target} ${args})
  set(env "HOLLIMAR_BIN=$<TARGET_FILE:hollimar>")
  if(HOLLIMAR_FAKES)
    list(APPEND env "HOLLIMAR_FAKE_CLIENT=$<TARGET_FILE:hollimar_fake_client>"
      "HOLLIMAR_FAKE_CLOUDFLARED=$<TARGET_FILE:hollimar_fake_cloudflared>")
  endif()
  if(WIN32)
    list(APPEND env "HOLLIMAR_TEST_CHILD=$<TARGET_FILE:hollimar_test_child>")
  endif()
  if(HOLLIMAR_FAKE_CLIENT_WINDOWS)
    list(APPEND env "HOLLIMAR_FAKE_CLIENT=${HOLLIMAR_FAKE_CLIENT_WINDOWS}")
  endif()
  set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# A test program's sources are compiled in batches of eight: a file of the build folder includes
# them one after another, so the headers they share (GoogleTest, Asio, Beast, the test kit) are
# parsed and their templates compiled once per batch instead of once per source, about a third
# of the compile time of the test programs. The batch files name the sources by their path from
# the source root, so a clone in another folder writes the same files and reuses what the
# compiler cache holds (CMake's own unity build writes absolute paths). A test source therefore
# keeps its file-local names (anonymous namespaces, statics) apart from its batch-mates'.
function(hollimar_batch_sources target)
  if(NOT HOLLIMAR_BATCH_TESTS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(relative "")
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    list(APPEND relative ${rel})
  endforeach()
  list(SORT relative)
  set(batches "")
  set(content "")
  set(in_batch 0)
  set(number 0)
  foreach(rel ${relative})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL 8)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${number}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      list(APPEND batches ${file})
      math(EXPR number "${number} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${number}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND batches ${file})
  endif()
  set_target_properties(${target} PROPERTIES SOURCES "${batches}")
  # A type of a source's anonymous namespace used in a test kit's type is fine in the source's
  # own file; gcc cannot tell that apart once the source is an included one.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

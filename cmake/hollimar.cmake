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
# program, registered with CTest as one test.
function(hollimar_library name)
  cmake_parse_arguments(ARG "TESTS_NOT_ON_WINDOWS" "" "DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  hollimar_drop_other_systems(all_sources ${all_sources})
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
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE hollimar_options ${ARG_DEPS})
  endif()
  # TESTS_NOT_ON_WINDOWS: the folder's test program needs what only the Linux build has.
  if(WIN32 AND ARG_TESTS_NOT_ON_WINDOWS)
    set(test_sources "")
  endif()
  if(HOLLIMAR_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
      hollimar_testsupport GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_tests PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> ${ARG_TEST_PCH})
    hollimar_add_test(${name}_tests)
  endif()
endfunction()

# Registers a test program with CTest as one test: the program runs all of its cases in one
# process (a process per case costs a sanitized start-up each). NAME and FILTER register a
# part of a program (a --gtest_filter pattern) as a test of its own, so slow suites run in
# parallel. --gtest_filter still works when the program is run by hand.
function(hollimar_add_test target)
  cmake_parse_arguments(ARG "" "NAME;FILTER" "" ${ARGN})
  set(test_name ${target})
  if(ARG_NAME)
    set(test_name ${ARG_NAME})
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
  set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# One library per folder: every .cpp beside the CMakeLists is part of the library, every
# .cpp in its tests/ folder is part of that folder's test program.
function(hollimar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
  if(HOLLIMAR_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
        hollimar_testsupport GTest::gmock GTest::gtest_main)
      target_precompile_headers(${name}_tests PRIVATE
        <gtest/gtest.h> <gmock/gmock.h> ${ARG_TEST_PCH})
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "HOLLIMAR_BIN=$<TARGET_FILE:hollimar>")
    endif()
  endif()
endfunction()

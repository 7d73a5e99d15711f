# The libraries of the Windows cross build, under the target names the Linux build gets from
# find_package, so the folders' own CMake files are the same for both systems. Everything here
# is put in place by `scripts/install-deps.sh --windows`; nothing is copied into the tree.
enable_language(C)

# Header-only libraries from the build machine's Debian packages. The cross compiler sees a
# folder of links to just these folders, never /usr/include itself, whose glibc headers would
# shadow the mingw ones.
set(HOLLIMAR_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries are installed")
set(header_links ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${header_links})
foreach(folder boost nlohmann CLI fmt spdlog)
  if(NOT IS_DIRECTORY ${HOLLIMAR_HOST_INCLUDE}/${folder})
    message(FATAL_ERROR "${HOLLIMAR_HOST_INCLUDE}/${folder} is missing: "
      "run scripts/install-deps.sh --windows")
  endif()
  file(CREATE_LINK ${HOLLIMAR_HOST_INCLUDE}/${folder} ${header_links}/${folder} SYMBOLIC)
endforeach()

add_library(hollimar_header_libraries INTERFACE)
target_include_directories(hollimar_header_libraries SYSTEM INTERFACE ${header_links})
# fmt has no Windows library here, so it is compiled into its users; spdlog then uses it.
target_compile_definitions(hollimar_header_libraries INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
foreach(name Boost::headers nlohmann_json::nlohmann_json CLI11::CLI11 fmt::fmt spdlog::spdlog)
  add_library(${name} ALIAS hollimar_header_libraries)
endforeach()

find_package(Threads REQUIRED)

# SQLite from its amalgamation, fetched and checked by the install script. The digests pin the
# exact sources, so a changed or half-written copy stops the build here.
set(HOLLIMAR_SQLITE_VERSION 3.53.2)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache_home $ENV{XDG_CACHE_HOME})
else()
  set(cache_home $ENV{HOME}/.cache)
endif()
set(HOLLIMAR_SQLITE_DIR ${cache_home}/hollimar/sqlite-${HOLLIMAR_SQLITE_VERSION}
  CACHE PATH "Folder holding the SQLite amalgamation (sqlite3.c, sqlite3.h)")
set(sqlite_digests
  sqlite3.c 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
  sqlite3.h 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)
while(sqlite_digests)
  list(POP_FRONT sqlite_digests file expected)
  set(actual "")
  if(EXISTS ${HOLLIMAR_SQLITE_DIR}/${file})
    file(SHA256 ${HOLLIMAR_SQLITE_DIR}/${file} actual)
  endif()
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${HOLLIMAR_SQLITE_DIR}/${file} is missing or not SQLite "
      "${HOLLIMAR_SQLITE_VERSION}'s: remove that folder and run scripts/install-deps.sh --windows")
  endif()
endwhile()

set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
# In a folder of its own, so the build type's flags can be left out there (see its file).
add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/sqlite ${CMAKE_BINARY_DIR}/sqlite)
add_library(SQLite::SQLite3 ALIAS hollimar_sqlite3)

# GoogleTest from the sources Debian's googletest package installs, built for the target.
if(HOLLIMAR_TESTS)
  set(HOLLIMAR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${HOLLIMAR_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${HOLLIMAR_GOOGLETEST_SOURCE} is missing: "
      "run scripts/install-deps.sh --windows")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake file names the targets GTest::gtest, GTest::gmock and so on.
  add_subdirectory(${HOLLIMAR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

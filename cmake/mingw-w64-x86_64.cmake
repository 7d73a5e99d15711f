# Cross build of the Windows x86-64 console program with Debian's mingw-w64 g++ (posix threads,
# which std::thread and the C++ runtime's mutexes need). Programs link libgcc, libstdc++ and
# winpthread statically, so hollimar.exe runs with nothing but the DLLs that come with Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HOLLIMAR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HOLLIMAR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOLLIMAR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HOLLIMAR_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw sysroot only; the build machine's own headers
# (glibc) must never reach the cross compiler.
set(CMAKE_FIND_ROOT_PATH /usr/${HOLLIMAR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs under wine's 64-bit loader. Where wine's 32-bit half is installed,
# plain `wine` is the 32-bit loader: it hands a 64-bit program to a second process, which a
# signal from ctest (a time-out) never reaches. Debian keeps `wine64` in wine's library folder.
find_program(HOLLIMAR_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine /opt/wine/bin)
if(HOLLIMAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HOLLIMAR_WINE})
endif()

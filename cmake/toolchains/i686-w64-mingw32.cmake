# 32-bit Windows console programs with Debian's MinGW-w64 cross compiler
# (its POSIX-threads flavour, which has the std::mutex GoogleTest needs);
# tests run under Wine, in one 32-bit prefix that every Windows build
# shares, outside the build folders, made on first use. Another one is
# chosen when configuring, with -DCALPAGE_WINEPREFIX=FOLDER.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DEFINED ENV{XDG_CACHE_HOME})
  set(calpage_cache $ENV{XDG_CACHE_HOME})
else()
  set(calpage_cache $ENV{HOME}/.cache)
endif()
set(CALPAGE_WINEPREFIX ${calpage_cache}/calpage/wine-i686 CACHE PATH
    "The Wine prefix the Windows tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../run-under-wine ${CALPAGE_WINEPREFIX})

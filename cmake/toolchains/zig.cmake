# Zig's clang and its C libraries as a cross compiler for other systems:
# CALPAGE_ZIG_TARGET is Zig's name of the target (x86_64-freebsd,
# x86_64-netbsd, x86_64-macos, aarch64-macos, x86_64-linux-musl). Zig is
# the zig on PATH or Python's ziglang package (cmake/zig/zig). A Linux
# target is this machine's system: its programs, and the tests, run here.
set(CALPAGE_ZIG_TARGET "" CACHE STRING "Zig's name of the target system")
if(NOT CALPAGE_ZIG_TARGET)
  message(FATAL_ERROR "Set CALPAGE_ZIG_TARGET, e.g. x86_64-macos")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CALPAGE_ZIG_TARGET)

string(REPLACE "-" ";" calpage_zig_parts ${CALPAGE_ZIG_TARGET})
list(GET calpage_zig_parts 0 calpage_zig_processor)
list(GET calpage_zig_parts 1 calpage_zig_system)
if(calpage_zig_system STREQUAL "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
elseif(calpage_zig_system STREQUAL "freebsd")
  set(CMAKE_SYSTEM_NAME FreeBSD)
elseif(calpage_zig_system STREQUAL "netbsd")
  set(CMAKE_SYSTEM_NAME NetBSD)
elseif(NOT calpage_zig_system STREQUAL "linux")
  message(FATAL_ERROR "No system name for Zig's target ${CALPAGE_ZIG_TARGET}")
endif()
if(DEFINED CMAKE_SYSTEM_NAME)
  set(CMAKE_SYSTEM_PROCESSOR ${calpage_zig_processor})
endif()

set(calpage_zig ${CMAKE_CURRENT_LIST_DIR}/../zig)
set(CMAKE_C_COMPILER ${calpage_zig}/cc)
set(CMAKE_CXX_COMPILER ${calpage_zig}/c++)
set(CMAKE_AR ${calpage_zig}/ar CACHE FILEPATH "Zig's archiver")
set(CMAKE_RANLIB ${calpage_zig}/ranlib CACHE FILEPATH "Zig's ranlib")
set(CMAKE_C_COMPILER_TARGET ${CALPAGE_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${CALPAGE_ZIG_TARGET})
# No system of the target's is on this machine to look in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

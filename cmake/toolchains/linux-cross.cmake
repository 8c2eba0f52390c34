# Linux on another architecture with Debian's cross compiler for it
# (g++-TRIPLE), its programs and tests run under qemu-user: included by
# the toolchain file of each architecture, which sets calpage_triple.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${calpage_triple})

set(CMAKE_C_COMPILER ${calpage_triple}-gcc)
set(CMAKE_CXX_COMPILER ${calpage_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${calpage_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One word: the wrapper reads the architecture from the program.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../run-under-qemu)

# 64-bit Arm Linux (Debian: g++-aarch64-linux-gnu, qemu-user).
set(calpage_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# IBM Z Linux, big-endian (Debian: g++-s390x-linux-gnu, qemu-user).
set(calpage_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 64-bit big-endian IBM Z (Debian s390x), run under qemu-s390x with the
# host's multiarch libraries (libc6:s390x, libstdc++6:s390x) as the root.
set(EZXML_CROSS_TRIPLET s390x-linux-gnu)
set(EZXML_CROSS_PROCESSOR s390x)
set(EZXML_CROSS_QEMU qemu-s390x)
set(EZXML_CROSS_RUN_ROOT /)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

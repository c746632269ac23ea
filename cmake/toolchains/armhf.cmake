# 32-bit little-endian ARM (Debian armhf), run under qemu-arm with the host's
# multiarch libraries (libc6:armhf, libstdc++6:armhf) as the root.
set(EZXML_CROSS_TRIPLET arm-linux-gnueabihf)
set(EZXML_CROSS_PROCESSOR arm)
set(EZXML_CROSS_QEMU qemu-arm)
set(EZXML_CROSS_RUN_ROOT /)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 32-bit big-endian MIPS (not a Debian architecture): the cross compiler's
# own root /usr/mips-linux-gnu serves for linking and for qemu-mips.
set(EZXML_CROSS_TRIPLET mips-linux-gnu)
set(EZXML_CROSS_PROCESSOR mips)
set(EZXML_CROSS_QEMU qemu-mips)
set(EZXML_CROSS_RUN_ROOT /usr/mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

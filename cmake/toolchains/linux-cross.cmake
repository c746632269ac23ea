# Shared part of the cross toolchain files: set EZXML_CROSS_TRIPLET,
# EZXML_CROSS_PROCESSOR, EZXML_CROSS_QEMU and EZXML_CROSS_RUN_ROOT, then include
# this. Target binaries run under qemu-user (no binfmt_misc needed), so ctest
# and GoogleTest's test listing go through CMAKE_CROSSCOMPILING_EMULATOR.
#
# EZXML_TARGET_ROOT (environment or cache): an extra folder holding target
# packages unpacked with dpkg -x (libxml2 for the differential test). It is
# kept in the cache for later runs of CMake and handed on through the
# environment, because try_compile re-reads this file without the cache.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${EZXML_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${EZXML_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${EZXML_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${EZXML_CROSS_TRIPLET})

set(extra_root "$ENV{EZXML_TARGET_ROOT}")
if(NOT extra_root AND EZXML_TARGET_ROOT)
  set(extra_root "${EZXML_TARGET_ROOT}")
endif()
if(extra_root)
  set(EZXML_TARGET_ROOT "${extra_root}" CACHE PATH "Extra target root of unpacked packages")
  set(ENV{EZXML_TARGET_ROOT} "${extra_root}")
endif()
set(CMAKE_FIND_ROOT_PATH ${EZXML_CROSS_RUN_ROOT} /usr/${EZXML_CROSS_TRIPLET} ${extra_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the target's .pc files; never the host's.
set(pc_dirs /usr/lib/${EZXML_CROSS_TRIPLET}/pkgconfig /usr/${EZXML_CROSS_TRIPLET}/lib/pkgconfig)
if(extra_root)
  list(APPEND pc_dirs ${extra_root}/usr/lib/${EZXML_CROSS_TRIPLET}/pkgconfig)
endif()
string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

set(emulator ${EZXML_CROSS_QEMU} -L ${EZXML_CROSS_RUN_ROOT})
if(extra_root)
  # The unpacked libraries and what they need, at link time and at run time.
  set(extra_libs ${extra_root}/usr/lib/${EZXML_CROSS_TRIPLET}:${extra_root}/lib/${EZXML_CROSS_TRIPLET})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${extra_libs}")
  list(APPEND emulator -E LD_LIBRARY_PATH=${extra_libs})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator})
# List test cases when ctest runs them, through the emulator.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

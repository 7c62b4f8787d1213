# Cross build for every 32-bit ARM board from ARMv5TE on (Debian's armel:
# soft-float, ARM926EJ-S and ARM1176 as well as ARMv7), with
# g++-arm-linux-gnueabi. Its tests run as an ARMv5 processor, and the
# end-to-end tests once more as an ARMv6 one.
set(KESTRUNE_ARM_TRIPLET arm-linux-gnueabi)
set(KESTRUNE_DEB_ARCH armel)
set(KESTRUNE_QEMU_CPU arm926)
set(KESTRUNE_QEMU_ALSO_CPUS arm1176)
# The C library's static part is in ARM code; the project's own code is
# built as Thumb, a quarter smaller, and the updater's own code optimised
# for size (KESTRUNE_SIZE_OPTIMIZED, see CMakeLists.txt), to keep the binary
# inside its budget.
set(CMAKE_C_FLAGS_INIT -mthumb)
set(CMAKE_CXX_FLAGS_INIT -mthumb)
set(KESTRUNE_SIZE_OPTIMIZED ON)
include(${CMAKE_CURRENT_LIST_DIR}/arm-board.cmake)

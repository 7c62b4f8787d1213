# Cross build for boards with an ARMv7 processor and a VFPv3 unit (Debian's
# armhf: hard-float, Thumb-2), with g++-arm-linux-gnueabihf.
set(KESTRUNE_ARM_TRIPLET arm-linux-gnueabihf)
set(KESTRUNE_DEB_ARCH armhf)
set(KESTRUNE_QEMU_CPU cortex-a15)
include(${CMAKE_CURRENT_LIST_DIR}/arm-board.cmake)

# Cross build for the device: 32-bit ARM, hard-float, with Debian's
# arm-linux-gnueabihf toolchain (g++-arm-linux-gnueabihf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything built for the board is linked statically, tests included, so
# that it runs there, and here under emulation, with no ARM libraries
# installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs built for the device run on this machine under user-mode
# emulation.
find_program(KESTRUNE_QEMU_ARM qemu-arm)
if(KESTRUNE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_QEMU_ARM})
endif()

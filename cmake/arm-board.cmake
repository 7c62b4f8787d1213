# What every 32-bit ARM board build shares, included by the toolchain file
# of each Debian ARM architecture after it sets KESTRUNE_ARM_TRIPLET,
# KESTRUNE_DEB_ARCH and KESTRUNE_QEMU_CPU (the processor the tests emulate).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${KESTRUNE_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRUNE_ARM_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything built for the board is linked statically, tests included, so
# that it runs there, and here under emulation, with no ARM libraries
# installed. The updater itself is also stripped (KESTRUNE_STATIC), and
# every build uses 64-bit file offsets (the top-level CMakeLists.txt).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs built for the board run on this machine under user-mode
# emulation, as the processor named.
find_program(KESTRUNE_QEMU_ARM qemu-arm)
if(KESTRUNE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_QEMU_ARM} -cpu ${KESTRUNE_QEMU_CPU})
endif()

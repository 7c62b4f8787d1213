# Warnings for the project's own code only; linked by each of its targets.
add_library(kestrune_warnings INTERFACE)
target_compile_options(kestrune_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
  -Woverloaded-virtual -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
# On 32-bit ARM, GCC notes every function that passes a 64-bit value in a
# container, since GCC 7.1 passes it otherwise: a note about linking with
# code built by older compilers, which the board's static binaries never do.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kestrune_warnings INTERFACE -Wno-psabi)
endif()
option(KESTRUNE_WERROR "Treat warnings as errors" ON)
if(KESTRUNE_WERROR)
  target_compile_options(kestrune_warnings INTERFACE -Werror)
endif()

# A Debian package of the updater and its manual page: `cpack` in a build
# tree writes kestrune-update_VERSION_ARCH.deb there.
if(CMAKE_CROSSCOMPILING)
  # The board builds: 32-bit ARM, static, so they depend on nothing. The
  # project's toolchain files name the Debian architecture; any other (a
  # device's build system writes one that names only the compilers) leaves
  # it to be read from the target, and the package is only made when asked.
  if(NOT KESTRUNE_DEB_ARCH)
    include(CheckCXXSourceCompiles)
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      check_cxx_source_compiles("#ifndef __ARM_PCS_VFP
#error soft-float calls
#endif
int hardFloat;" KESTRUNE_ARM_HARD_FLOAT)
      set(derived armel)
      if(KESTRUNE_ARM_HARD_FLOAT)
        set(derived armhf)
      endif()
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      set(derived arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
      set(derived amd64)
    else()
      set(derived)
      message(STATUS "kestrune-update: no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}; "
                     "set KESTRUNE_DEB_ARCH for cpack to make a package")
    endif()
    set(KESTRUNE_DEB_ARCH ${derived} CACHE STRING
        "The Debian architecture of the package cpack makes")
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE KESTRUNE_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Libraries the dynamic workstation build links become dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune-update)
set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "Kestrune device software <software@kestrune.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KESTRUNE_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the description's first line; cpack puts the rest after
# it, each line indented as Debian's control files want.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "one-shot updater that installs a staged software tree and reboots")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Started on the device, kestrune-update detaches from its caller, stops
nginx and hostapd, remounts /opt/kestrune read-write, mirrors the staged
tree /tmp/build into it and reboots. It takes no arguments, prints nothing
and keeps no log.")
# The boot step: its init script in /etc/init.d, a configuration file of
# the package's, registered with the device's init as Debian's helpers
# register one.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/doc/debian/conffiles ${PROJECT_SOURCE_DIR}/doc/debian/postinst
    ${PROJECT_SOURCE_DIR}/doc/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

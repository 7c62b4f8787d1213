# A Debian package of the updater and its manual page: `cpack` in a build
# tree writes kestrune-update_VERSION_ARCH.deb there.
if(CMAKE_CROSSCOMPILING)
  # The board builds: 32-bit ARM, static, so they depend on nothing; the
  # toolchain file names the Debian architecture.
  if(NOT KESTRUNE_DEB_ARCH)
    message(FATAL_ERROR "the toolchain file must set KESTRUNE_DEB_ARCH")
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
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageBootStep.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/doc/debian/conffiles ${PROJECT_SOURCE_DIR}/doc/debian/postinst
    ${PROJECT_SOURCE_DIR}/doc/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

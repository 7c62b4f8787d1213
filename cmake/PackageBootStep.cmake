# Run by cpack once the package's files are laid out (CPACK_PRE_BUILD_SCRIPTS):
# the boot step's init script, installed below the prefix as any install
# puts it, goes to the device's /etc/init.d, where its init looks.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(EXISTS "${staged}/usr/etc/init.d")
  file(MAKE_DIRECTORY "${staged}/etc")
  file(RENAME "${staged}/usr/etc/init.d" "${staged}/etc/init.d")
  file(REMOVE_RECURSE "${staged}/usr/etc")
endif()

################################################################################
#
# kestrune-update: an example package (doc/integrating.md)
#
################################################################################

KESTRUNE_UPDATE_VERSION = 0.1.0
# Where the source lives: a release tarball, a git server of the device
# maker's, or a local checkout (SITE_METHOD = local).
KESTRUNE_UPDATE_SITE = /path/to/kestrune-update
KESTRUNE_UPDATE_SITE_METHOD = local
KESTRUNE_UPDATE_LICENSE = Proprietary
KESTRUNE_UPDATE_LICENSE_FILES = doc/debian/copyright

# Buildroot writes the toolchain file and installs into the target's root
# with DESTDIR; the project's tests need GoogleTest and qemu-arm, and are
# not built for a target.
KESTRUNE_UPDATE_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DKESTRUNE_WERROR=OFF

# The boot step runs before nginx and hostapd at every boot: with busybox
# init or SysV init, as an init script that sorts before theirs.
define KESTRUNE_UPDATE_INSTALL_INIT_SYSV
	ln -sf kestrune-finish $(TARGET_DIR)/etc/init.d/S05kestrune-finish
endef

$(eval $(cmake-package))

# An example: kestrune-update as a Yocto recipe (doc/integrating.md).
SUMMARY = "One-shot updater that installs a staged release whole and reboots"
DESCRIPTION = "Stops nginx and hostapd, remounts /opt/kestrune read-write, \
installs the release staged in /tmp/build whole or not at all, and reboots. \
Its boot step, kestrune-finish, finishes a switch a power cut stopped, and \
kestrune-check tells which release the device runs."
LICENSE = "CLOSED"

# Where the source lives: a release tarball or a git server of the device
# maker's.
SRC_URI = "git://git.example.invalid/kestrune-update.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
S = "${WORKDIR}/git"

# The cmake class writes the toolchain file and installs into ${D}; the
# project's tests need GoogleTest and qemu-arm, and are not built for a
# target.
inherit cmake systemd update-rc.d
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DKESTRUNE_WERROR=OFF"

# The boot step runs before nginx and hostapd at every boot: as a systemd
# unit, or as an init script on images without systemd.
SYSTEMD_SERVICE:${PN} = "kestrune-finish.service"
INITSCRIPT_NAME = "kestrune-finish"
INITSCRIPT_PARAMS = "start 05 S ."

# The install puts the unit below the prefix, /usr/lib/systemd/system.
FILES:${PN} += "${prefix}/lib/systemd/system/kestrune-finish.service"
# kestrune-check needs a sha256sum: busybox's or coreutils'.

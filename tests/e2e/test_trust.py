"""Trust in the staging tree: a staged root, directory or file that anyone
but root can have written abandons the release, wherever a link leads, and
the update still goes on to the reboot. /tmp is writable by every user of
the device, and its web server runs as www-data (uid 33)."""

import os

from testbed.sandbox.device import DST_ROOT, SRC_ROOT
from testbed.sandbox.harness import SANDBOX
from testbed.sandbox.trees import kinds_and_bytes, mirror_of, snapshot, write

from .base import UpdaterTest, needs_root

WWW_DATA = 33

# The release every case stages, made by root: a page, a configuration in a
# subdirectory, and a link to a file of root's outside the tree.
RELEASE = {"www/index.html": b"<h1>2.0</h1>", "etc/nginx/site.conf": b"listen 80;"}


def owned_by(path, uid):
    os.lchown(path, uid, uid)


# (case, what is done to the staged tree before the update, whether the
# release arrives: a release with one entry anyone but root can have written
# leaves the old one whole).
CASES = [
    ("root-owned, 0755 and 0644", lambda: None, True),
    ("staging root owned by www-data", lambda: owned_by(SRC_ROOT, WWW_DATA), False),
    ("staging root mode 0777", lambda: os.chmod(SRC_ROOT, 0o777), False),
    ("staging root writable by its group", lambda: os.chmod(SRC_ROOT, 0o775), False),
    ("subdirectory owned by www-data", lambda: owned_by(SRC_ROOT / "etc", WWW_DATA), False),
    ("file owned by www-data", lambda: owned_by(SRC_ROOT / "www/index.html", WWW_DATA),
     False),
    ("file mode 0666", lambda: os.chmod(SRC_ROOT / "www/index.html", 0o666), False),
    ("file mode 0664", lambda: os.chmod(SRC_ROOT / "www/index.html", 0o664), False),
    ("link to a root-owned file outside the tree", lambda: link_outside(0), True),
    ("link to a www-data file outside the tree", lambda: link_outside(WWW_DATA), False),
]


def link_outside(uid):
    target = SANDBOX / "outside" / "tool"
    write(target, b"a tool from outside", mode=0o755)
    owned_by(target, uid)
    os.makedirs(SRC_ROOT / "bin", exist_ok=True)
    os.symlink(target, SRC_ROOT / "bin" / "tool")


class TrustTest(UpdaterTest):
    @needs_root
    def test_only_what_root_alone_can_have_written_is_installed(self):
        for name, twist, arrives in CASES:
            with self.subTest(name):
                self.fresh_device()
                write(DST_ROOT / "www/index.html", b"<h1>1.0</h1>")
                before = snapshot(DST_ROOT)
                for relative, content in RELEASE.items():
                    write(SRC_ROOT / relative, content, mode=0o644)
                twist()
                expected = mirror_of(SRC_ROOT)

                self.update()

                self.assertCommandsInOrder()
                if arrives:
                    self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), expected)
                else:
                    self.assertEqual(snapshot(DST_ROOT), before)
                self.assertNoStagedLeftovers()

    @needs_root
    def test_staging_root_that_is_a_link_brings_nothing(self):
        for relative, content in RELEASE.items():
            write(SANDBOX / "elsewhere" / relative, content)
        os.symlink(SANDBOX / "elsewhere", SRC_ROOT)

        self.update()

        self.assertCommandsInOrder()
        self.assertEqual(snapshot(DST_ROOT), {})

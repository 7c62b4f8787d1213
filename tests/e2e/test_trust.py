"""Trust in the staging tree: a staged root, directory or file that anyone
but root can have written brings nothing, wherever a link leads, and the
update still goes on to the reboot. /tmp is writable by every user of the
device, and its web server runs as www-data (uid 33)."""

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


# (case, what is done to the staged tree before the update, the staged
# paths that must not arrive: None for none, "all" for the whole tree).
CASES = [
    ("root-owned, 0755 and 0644", lambda: None, None),
    ("staging root owned by www-data", lambda: owned_by(SRC_ROOT, WWW_DATA), "all"),
    ("staging root mode 0777", lambda: os.chmod(SRC_ROOT, 0o777), "all"),
    ("staging root writable by its group", lambda: os.chmod(SRC_ROOT, 0o775), "all"),
    ("subdirectory owned by www-data", lambda: owned_by(SRC_ROOT / "etc", WWW_DATA),
     {b"/etc", b"/etc/nginx", b"/etc/nginx/site.conf"}),
    ("file owned by www-data", lambda: owned_by(SRC_ROOT / "www/index.html", WWW_DATA),
     {b"/www/index.html"}),
    ("file mode 0666", lambda: os.chmod(SRC_ROOT / "www/index.html", 0o666),
     {b"/www/index.html"}),
    ("file mode 0664", lambda: os.chmod(SRC_ROOT / "www/index.html", 0o664),
     {b"/www/index.html"}),
    ("link to a root-owned file outside the tree", lambda: link_outside(0), None),
    ("link to a www-data file outside the tree", lambda: link_outside(WWW_DATA),
     {b"/bin/tool"}),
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
        for name, twist, refused in CASES:
            with self.subTest(name):
                self.fresh_device()
                for relative, content in RELEASE.items():
                    write(SRC_ROOT / relative, content, mode=0o644)
                twist()
                expected = {path: entry for path, entry in mirror_of(SRC_ROOT).items()
                            if refused != "all" and path not in (refused or ())}

                self.update()

                self.assertCommandsInOrder()
                self.assertEqual(kinds_and_bytes(snapshot(DST_ROOT)), expected)
                self.assertNoStagedLeftovers()

    @needs_root
    def test_staging_root_that_is_a_link_brings_nothing(self):
        for relative, content in RELEASE.items():
            write(SANDBOX / "elsewhere" / relative, content)
        os.symlink(SANDBOX / "elsewhere", SRC_ROOT)

        self.update()

        self.assertCommandsInOrder()
        self.assertEqual(snapshot(DST_ROOT), {})

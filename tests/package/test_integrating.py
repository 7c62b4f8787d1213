"""The updater built as a device's own build system builds it
(doc/integrating.md): a toolchain file that names only the compilers, no
preset, no tests, `cmake --install` into a DESTDIR, for armhf and armel
with this machine's cross compilers. The commands and the list of what is
installed are read from the page, so that the page says what this checks.
"""

import gzip
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PAGE = SOURCE / "doc" / "integrating.md"
# The Debian architectures the page's build is checked for, by the triplet
# of this machine's cross compilers, and the float ABI readelf names.
TARGETS = {"armhf": ("arm-linux-gnueabihf", "hard-float ABI"),
           "armel": ("arm-linux-gnueabi", "soft-float ABI")}
# A toolchain file of the kind Buildroot and Yocto write: the compilers and
# where the target's libraries are, nothing of this project's.
TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER /usr/bin/{triplet}-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/{triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/{triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
"""


def section(name):
    """The text of the page between its markers for name."""
    text = PAGE.read_text()
    found = re.search(rf"<!-- {name}:begin -->\n(.*?)<!-- {name}:end -->", text, re.S)
    assert found, f"{PAGE} has no {name} section"
    return found.group(1)


def build_commands():
    """The page's shell commands for a cross build."""
    return re.search(r"```sh\n(.*?)```", section("integrating-build"), re.S).group(1)


def installed_paths():
    """The paths the page says the install puts in the DESTDIR."""
    return set(re.findall(r"^\| `(/[^`]+)` \|", section("integrating-installs"), re.M))


class IntegratingTest(unittest.TestCase):
    def test_a_cross_build_with_a_plain_toolchain_file_installs_what_the_page_says(self):
        for arch, (triplet, float_abi) in TARGETS.items():
            with self.subTest(arch):
                if shutil.which(f"{triplet}-g++") is None:
                    self.skipTest(f"needs {triplet}-g++ (g++-{triplet})")
                work = pathlib.Path(tempfile.mkdtemp(prefix=f"kestrune-integrating-{arch}-"))
                self.addCleanup(shutil.rmtree, work)
                toolchain = work / "toolchain.cmake"
                toolchain.write_text(TOOLCHAIN.format(triplet=triplet))
                build, destdir = work / "build", work / "root"
                done = subprocess.run(
                    ["bash", "-euo", "pipefail", "-c", build_commands()],
                    env={**os.environ, "SRC": str(SOURCE), "BUILD": str(build),
                         "TOOLCHAIN": str(toolchain), "DESTDIR": str(destdir)},
                    capture_output=True, text=True, check=False)
                self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])

                installed = {"/" + str(path.relative_to(destdir))
                             for path in destdir.rglob("*") if not path.is_dir()}
                self.assertEqual(installed, installed_paths())
                self.assertFalse((build / "tests").exists(), "the build compiled the tests")
                cache = (build / "CMakeCache.txt").read_text()
                self.assertIn(f"KESTRUNE_DEB_ARCH:STRING={arch}", cache)
                for program in ("kestrune-update", "kestrune-finish"):
                    header = subprocess.run(
                        ["readelf", "--file-header", str(destdir / "usr/sbin" / program)],
                        capture_output=True, text=True, check=True).stdout
                    self.assertIn("Machine:                           ARM", header)
                    self.assertIn(float_abi, header)
                for page in ("kestrune-update", "kestrune-finish", "kestrune-check"):
                    with gzip.open(destdir / f"usr/share/man/man8/{page}.8.gz") as packed:
                        self.assertEqual(packed.read(),
                                         (SOURCE / "doc" / f"{page}.8").read_bytes())
                self.assertEqual((destdir / "usr/sbin/kestrune-check").read_bytes(),
                                 (SOURCE / "device" / "kestrune-check").read_bytes())


if __name__ == "__main__":
    unittest.main()

"""A release's manifest, as the tests, the benchmarks and the scripts make
and check it: through device/kestrune-check, the device's own checker,
which is the one place that writes and reads the manifest's form
(.kestrune-release: the release's version, and the SHA-256 of every file
the updater installs from it)."""

import pathlib
import subprocess

CHECKER = pathlib.Path(__file__).resolve().parents[1] / "device" / "kestrune-check"
# The manifest's directory at the top of a release.
MANIFEST = ".kestrune-release"


def make_manifest(version, staged, into=None):
    """Writes the manifest of release version, staged at staged, into the
    directory into (by default the release's own MANIFEST): (into, None),
    or (None, why) where the tree cannot be listed."""
    into = into or pathlib.Path(staged) / MANIFEST
    result = subprocess.run([str(CHECKER), "--make", version, str(staged), str(into)],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        return None, result.stderr.strip().removeprefix("kestrune-check: ")
    return into, None


def check(install, release):
    """What kestrune-check says of the install tree install against the
    manifest directory release: (exit status, the lines it said)."""
    result = subprocess.run([str(CHECKER), "--release", str(release), str(install)],
                            capture_output=True, text=True, check=False)
    return result.returncode, (result.stdout + result.stderr).splitlines()

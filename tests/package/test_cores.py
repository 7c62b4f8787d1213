"""Which ARM cores the board binary is for.

Reads the binary's ARM attributes (readelf -A), and starts it, and the
armhf build's binary beside it, under qemu-arm as an ARMv5 processor
(ARM926) inside the sandbox: the armel binary runs there, the armhf one is
refused, so the emulated test runs of each build say something about the
cores they claim.
"""

import os
import pathlib
import re
import subprocess
import unittest

UPDATER = pathlib.Path(os.environ["KESTRUNE_UPDATE"])
ARCH = os.environ["KESTRUNE_DEB_ARCH"]
ARMHF_UPDATER = pathlib.Path(os.environ["KESTRUNE_ARMHF_UPDATER"])
READELF = os.environ.get("KESTRUNE_READELF") or "readelf"
QEMU_ARM = os.environ.get("KESTRUNE_QEMU_ARM") or "qemu-arm"
SANDBOX = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "sandbox"

# For each Debian architecture: the attributes the binary must carry, and
# those it must not (no floating-point unit, no NEON for armel).
ATTRIBUTES = {
    "armel": ({"Tag_CPU_arch": "v5TE", "Tag_THUMB_ISA_use": "Thumb-1"},
              ("Tag_FP_arch", "Tag_Advanced_SIMD_arch", "Tag_ABI_VFP_args")),
    "armhf": ({"Tag_CPU_arch": "v7", "Tag_THUMB_ISA_use": "Thumb-2",
               "Tag_FP_arch": "VFPv3", "Tag_ABI_VFP_args": "VFP registers"}, ()),
}
FLOAT_ABI = {"armel": "soft-float ABI", "armhf": "hard-float ABI"}
# What a shell reports for a program that an illegal instruction ended.
KILLED_BY_SIGILL = 128 + 4


def attributes(path):
    text = subprocess.run([READELF, "-A", str(path)], check=True, capture_output=True,
                          text=True).stdout
    return dict(re.findall(r"^\s+(Tag_\w+): (.*)$", text, re.M))


def status_as_armv5(binary):
    """How the started process ends under an emulated ARM926, in the
    sandbox (the updater kills processes and reboots)."""
    result = subprocess.run(
        [str(SANDBOX), "--", "sh", "-c", f'{QEMU_ARM} -cpu arm926 "$0" 2>/dev/null; echo "$?"',
         str(binary)], check=True, capture_output=True, text=True)
    return int(result.stdout.split()[-1])


class CoresTest(unittest.TestCase):
    def test_attributes_name_the_cores(self):
        found = attributes(UPDATER)
        required, absent = ATTRIBUTES[ARCH]
        for tag, value in required.items():
            self.assertEqual(found.get(tag), value, tag)
        for tag in absent:
            self.assertNotIn(tag, found)
        header = subprocess.run([READELF, "--file-header", str(UPDATER)], check=True,
                                capture_output=True, text=True).stdout
        self.assertIn(FLOAT_ABI[ARCH], header)

    def test_an_armv5_processor_runs_armel_and_refuses_armhf(self):
        if not ARMHF_UPDATER.exists():
            self.skipTest(f"{ARMHF_UPDATER} is not built (the armhf preset builds it)")
        self.assertEqual(attributes(ARMHF_UPDATER)["Tag_CPU_arch"], "v7")
        self.assertEqual(status_as_armv5(ARMHF_UPDATER), KILLED_BY_SIGILL)
        if ARCH == "armel":
            self.assertEqual(status_as_armv5(UPDATER), 0, "the caller gets 0 at once")


if __name__ == "__main__":
    unittest.main()

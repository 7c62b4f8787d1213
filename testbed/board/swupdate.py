"""Signed update files for SWUpdate on the board, as a fleet would make
them, by scripts/make-swu: its keys (a certificate authority whose
certificate the devices hold, and a signer it certifies) and its update
files. The tests use the commands a user is told to use."""

import pathlib
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
MAKE_SWU = REPO / "scripts" / "make-swu"


def signing_keys(directory, name):
    """scripts/make-swu keys: a certificate authority and a signer it
    certifies, in directory; returns (the authority's certificate, the
    signer's key, its certificate)."""
    directory = pathlib.Path(directory)
    subprocess.run([str(MAKE_SWU), "keys", str(directory), name], check=True,
                   capture_output=True)
    return (directory / f"{name}-ca.pem", directory / f"{name}-signer.key",
            directory / f"{name}-signer.pem")


def make_swu(staging, out, key, cert, version="2.0", base=None):
    """scripts/make-swu (with --base, only what changed since the release
    that manifest describes); returns out."""
    subprocess.run([str(MAKE_SWU), "--key", str(key), "--cert", str(cert), "--version", version,
                    *(["--base", str(base)] if base else []), str(staging), str(out)],
                   check=True, capture_output=True)
    return out

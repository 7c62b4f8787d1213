"""Signed update files for SWUpdate on the board, as a fleet's signing
service would make them: a certificate authority whose certificate the
devices hold, a signing certificate it issued (for code signing and, as
SWUpdate checks its signer as an S/MIME signer too, for e-mail protection),
and scripts/make-swu."""

import pathlib
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
MAKE_SWU = REPO / "scripts" / "make-swu"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def signing_keys(directory, name):
    """Makes in directory a certificate authority and a signer it certifies;
    returns (the authority's certificate, the signer's key, its
    certificate)."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca, ca_key = directory / f"{name}-ca.pem", directory / f"{name}-ca.key"
    key, cert, request = (directory / f"{name}-signer.key", directory / f"{name}-signer.pem",
                          directory / f"{name}-signer.csr")
    extensions = directory / f"{name}-signer.ext"
    extensions.write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=codeSigning,emailProtection\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "3650", "-subj", f"/CN={name} fleet CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", cwd=directory)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
            "-subj", f"/CN={name} release signing", cwd=directory)
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "3650", "-extfile", extensions, cwd=directory)
    return ca, key, cert


def make_swu(staging, out, key, cert, version="2.0"):
    """scripts/make-swu; returns out."""
    subprocess.run([str(MAKE_SWU), "--key", str(key), "--cert", str(cert), "--version", version,
                    str(staging), str(out)], check=True, capture_output=True)
    return out

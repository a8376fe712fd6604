"""Authenticode: a packed file signed with osslsigncode keeps its payload
findable right before the certificate table, and the signature covers it."""

import subprocess
import unittest

import onefile_format
from packer_testing import PROGRAM_IMAGE, WINDOWS_BUILD_DIR, PackerTestCase, make_tree, run_packer


def run(*args):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class Signing(PackerTestCase):
    def setUp(self):
        super().setUp()
        self.key, self.cert = self.tmp / "key.pem", self.tmp / "cert.pem"
        made = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650",
                   "-subj", "/CN=Test Signer", "-addext", "extendedKeyUsage=codeSigning",
                   "-keyout", self.key, "-out", self.cert)
        self.assertEqual(made.returncode, 0, made.stdout)

    def sign(self, unsigned, signed):
        result = run("osslsigncode", "sign", "-certs", self.cert, "-key", self.key, "-h", "sha256",
                     "-in", unsigned, "-out", signed)
        self.assertEqual(result.returncode, 0, result.stdout)

    def verify(self, path):
        return run("osslsigncode", "verify", "-CAfile", self.cert, "-in", path)

    def launchers(self):
        yield "stand-in", self.launcher
        real = WINDOWS_BUILD_DIR / "onefile-launcher.exe"
        if real.is_file():
            yield "real", real

    def test_signed_file_keeps_its_payload(self):
        files = {"app.exe": PROGRAM_IMAGE, "lib/a.dll": bytes(range(256)) * 1000, "data/empty": b""}
        make_tree(self.tmp / "app", files)
        for name, launcher in self.launchers():
            with self.subTest(name):
                unsigned, signed = self.tmp / ("unsigned-%s.exe" % name), self.tmp / ("signed-%s.exe" % name)
                self.pack(self.tmp / "app" / "app.exe", unsigned, "-q", launcher=launcher)
                self.sign(unsigned, signed)
                before = onefile_format.read_payload(unsigned)
                after = onefile_format.read_payload(signed)
                # The table follows the unsigned file directly: it already
                # ended at a multiple of 8, so signing added no padding.
                self.assertEqual(after.certificate_table, unsigned.stat().st_size)
                self.assertEqual(after.trailer_offset, after.certificate_table - 8)
                self.assertEqual((after.start, after.entries), (before.start, before.entries))
                self.assertGreater(signed.stat().st_size, after.certificate_table)
                verified = self.verify(signed)
                self.assertEqual(verified.returncode, 0, verified.stdout)

                # A changed payload byte breaks the signature: it is covered.
                tampered = bytearray(signed.read_bytes())
                tampered[after.frame_end - 1] ^= 0xFF
                (self.tmp / "tampered.exe").write_bytes(tampered)
                self.assertNotEqual(self.verify(self.tmp / "tampered.exe").returncode, 0)
                (self.tmp / "tampered.exe").unlink()

    def test_signed_launcher_is_refused(self):
        make_tree(self.tmp / "app", {"app.exe": PROGRAM_IMAGE})
        self.sign(self.launcher, self.tmp / "signed-launcher.exe")
        result = run_packer("-o", self.tmp / "out.exe", "--launcher", self.tmp / "signed-launcher.exe",
                            self.tmp / "app" / "app.exe")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^onefile-pack: the launcher '.*signed-launcher\.exe' is signed .*\n$")
        self.assertFalse((self.tmp / "out.exe").exists())


if __name__ == "__main__":
    unittest.main()

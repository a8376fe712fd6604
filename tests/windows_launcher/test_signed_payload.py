"""A packed launcher signed with Authenticode after packing: the signature's
certificate table follows the payload, and the launcher must find its trailer
right before that table. Signed for real with osslsigncode."""

import subprocess
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import PROBE_RUNS, check_outcome, launch


def setUpModule():
    global LAUNCHER, REGION, KEYS
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    REGION = fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))])
    KEYS = wine.ScratchDir("signing-keys")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes",
                    "-days", "3650", "-subj", "/CN=Onefile Test Signer",
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", KEYS.file("key.pem"), "-out", KEYS.file("cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    KEYS.cleanup()


def sign(unsigned: bytes, scratch: wine.ScratchDir) -> bytes:
    source = wine.write_file(scratch.file("unsigned.exe"), unsigned)
    signed = scratch.file("signed.exe")
    subprocess.run(["osslsigncode", "sign", "-certs", KEYS.file("cert.pem"),
                    "-key", KEYS.file("key.pem"), "-h", "sha256", "-in", source, "-out", signed],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return wine.read_file(signed)


def verifies(path: str) -> bool:
    return subprocess.run(["osslsigncode", "verify", "-CAfile", KEYS.file("cert.pem"), "-in", path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE).returncode == 0


class SignedPayloadTest(unittest.TestCase):

    def setUp(self):
        self.scratch = wine.ScratchDir(self.id())
        self.addCleanup(self.scratch.cleanup)

    def check_signed_runs(self, unsigned: bytes):
        self.assertEqual(len(unsigned) % 8, 0, "signing pads to 8 before its table")
        signed = sign(unsigned, self.scratch)
        self.assertEqual(fmt.certificate_table_offset(signed), len(unsigned),
                         "the table should follow the trailer directly")
        self.assertNotEqual(signed[-8:], unsigned[-8:], "the file should not end with the trailer")

        run, report = launch(self.scratch, signed, "signed-app.exe")
        check_outcome(self, run, PROBE_RUNS, self.scratch, report)
        self.assertTrue(verifies(self.scratch.file("signed-app.exe")), "the signature should hold")

    def test_hand_built_payload(self):
        self.check_signed_runs(fmt.write_payload(LAUNCHER, REGION))

    def test_packed_payload(self):
        app = wine.write_file(self.scratch.file("app", "probe.exe"), wine.read_file(wine.PROBE))
        wine.write_file(self.scratch.file("app", "data", "note.txt"), b"beside the probe\n")
        packed = self.scratch.file("packed.exe")
        wine.pack(app, packed)
        self.check_signed_runs(wine.read_file(packed))


if __name__ == "__main__":
    unittest.main()

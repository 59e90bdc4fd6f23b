"""The archive's signature, made with the signing tool: a signed archive installs, and what
was verified is what is extracted, whatever its name leads to later; every other archive is
refused before anything changes, naming the archive, its signature file and why."""
import os
import re
import shutil

import harness

FOLDERS = ("main", "signature", "zip", "permission", "postgre", "halvernInstaller")

INSTALL_DIR = "/opt/halvern"
PASSWORD = "s1gned pw"
REFUSED = "archive signature error : archive {archive}, signature file {archive}.minisig: {why}\n"
TEST_KEY_ID = "874471CB67FA45F1"
SAMPLE_README = "Halvern server, sample build.\n"


# A key no build trusts, whose id starts with a zero digit that its key file leaves out.
OTHER_PUBLIC_KEY = os.path.join(harness.SOURCE_DIR, "tests", "keys", "other-key.pub")
OTHER_SECRET_KEY = os.path.join(harness.SOURCE_DIR, "tests", "keys", "other-key.sec")
OTHER_KEY_ID = "8F951D036F05A38"


def key_id(public_key_file):
    """The key id the signing tool wrote into a public key file's first line."""
    with open(public_key_file) as f:
        return re.fullmatch(r"untrusted comment: minisign public key ([0-9A-F]{1,16})\n",
                            f.readline()).group(1)


class SignatureTest(harness.SandboxTestCase):
    def nothing_changed(self):
        box = self.box
        self.assertNotEqual(box.run(["id", "halvern"], check=False).returncode, 0,
                            "the service account was made")
        self.assertFalse(box.exists(INSTALL_DIR))
        self.assertFalse(box.exists("/usr/lib/systemd/system/postgresql-16.service"))

    def test_a_signed_archive_installs_what_was_verified_though_its_name_is_swapped(self):
        box = self.box
        self.assertEqual(key_id(harness.TEST_PUBLIC_KEY), TEST_KEY_ID)
        # Another archive, as validly signed: what a reader that opened the name again
        # after the check would extract instead.
        harness.variant_archive(box, replace={"README.txt": b"the other archive\n"})
        other = os.path.join(box.share, "other.zip")
        os.replace(os.path.join(box.share, "HalvernInstaller_Linux.zip"), other)
        os.replace(os.path.join(box.share, "HalvernInstaller_Linux.zip.minisig"),
                   other + ".minisig")
        zip_in = box.put(harness.sample_archive(), "product.zip")
        product = os.path.join(box.share, "product.zip")

        # -check passes the same archive.
        con = box.answered_installer(["-check", "-zip", zip_in], INSTALL_DIR)
        self.assertEqual(con.wait(timeout=120), 0, con.output[-2000:])
        self.assertIn("check archive signature: ok\n", con.output)

        con = box.answered_installer(["-zip", zip_in], INSTALL_DIR)
        # The password is asked for after every check, the signature's among them, and
        # before the extraction: the archive's name now leads to the other archive.
        con.expect(harness.password_prompt(1), timeout=120)
        os.replace(other + ".minisig", product + ".minisig")
        os.replace(other, product)
        con.send(PASSWORD)
        con.expect(f"unzip file from {zip_in} to {INSTALL_DIR} successfully", timeout=300)
        self.assertEqual(con.wait(timeout=300), 0, con.output[-2000:])
        self.assertEqual(box.read(f"{INSTALL_DIR}/README.txt"), SAMPLE_README)
        log = box.read(f"{INSTALL_DIR}/halvern-installer.log")
        self.assertRegex(
            log, rf"archive signature: verified with key {TEST_KEY_ID} \(the TEST key of "
                 r"tests/keys, whose secret key is published: not a release build\); trusted "
                 r"comment: HalvernInstaller_Linux\.zip sample, signed with the TEST key\n")

    def test_an_archive_not_signed_by_a_trusted_key_is_refused_and_nothing_changes(self):
        box = self.box
        self.assertEqual(key_id(OTHER_PUBLIC_KEY), OTHER_KEY_ID)
        sample = harness.sample_archive()

        def archive(name):
            path = os.path.join(box.share, name)
            shutil.copyfile(sample, path)
            return path

        def signature_text(path):
            with open(path + ".minisig") as f:
                return f.read()

        def write(path, text):
            with open(path, "w") as f:
                f.write(text)

        changed = archive("changed.zip")
        harness.sign(changed)
        with open(changed, "r+b") as f:
            f.seek(os.path.getsize(changed) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        archive("unsigned.zip")
        harness.sign(archive("by-another-key.zip"), secret_key=OTHER_SECRET_KEY)
        write(archive("not-a-signature.zip") + ".minisig", "PK\x03\x04 not a signature\n")
        commented = archive("comment-altered.zip")
        harness.sign(commented, trusted_comment="release 1.0")
        write(commented + ".minisig",
              signature_text(commented).replace("trusted comment: release 1.0\n",
                                                "trusted comment: release 2.0\n"))
        cases = [
            ("changed.zip", "the signature does not match the archive: the archive was "
                            "changed after it was signed, or the signature is another file's"),
            ("unsigned.zip", "the archive is not signed: there is no signature file"),
            ("by-another-key.zip", f"signed with key {OTHER_KEY_ID}, which this installer does "
                                   f"not trust (it trusts {TEST_KEY_ID} (the TEST key of "
                                   "tests/keys, whose secret key is published: not a release "
                                   "build))"),
            ("not-a-signature.zip",
             "not a signature file: 1 lines where a signature has 4"),
            ("comment-altered.zip", "the trusted comment does not match its signature: the "
                                    "comment was changed after signing"),
        ]
        for name, why in cases:
            with self.subTest(archive=name):
                path = f"{box.share_in}/{name}"
                con = box.answered_installer(["-zip", path], INSTALL_DIR)
                self.assertEqual(con.wait(timeout=120), 1, con.output[-2000:])
                self.assertIn(REFUSED.format(archive=path, why=why), con.output)
                self.nothing_changed()
                con = box.answered_installer(["-check", "-zip", path], INSTALL_DIR)
                self.assertEqual(con.wait(timeout=120), 1, con.output[-2000:])
                self.assertIn(f"check archive signature: failed: archive {path}, signature "
                              f"file {path}.minisig: {why}\n", con.output)
                self.nothing_changed()


if __name__ == "__main__":
    harness.main()

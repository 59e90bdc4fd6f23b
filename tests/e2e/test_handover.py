"""The hand-over of a completed run's tree to the service account "halvern", while the web
installer keeps running as root from it: the account owns what the product writes, but
cannot change what the root web installer runs or loads (the JAR, the runtime) nor the
directory holding them. The owners are read after the installer has exited.
"""

import os
import shutil
import zipfile

import harness

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "permission", "halvernInstaller")

INSTALL_DIR = "/opt/halvern"
ACCOUNT_PASSWORD = "Handover-e2e pw:4"
JAR = INSTALL_DIR + "/webInstaller/PlinovaInstaller-1.0.0.jar"
URL_LINE = "HalvernInstaller URL: http://"
# An entry that asks for the set-user-ID bit, in a folder the account is handed.
SETUID_ENTRY = "bin/setuid-tool"


def archive_with_setuid_entry(outdir):
    """The sample archive with one more file entry of mode 04755 below its top folder."""
    base = harness.sample_archive()
    path = os.path.join(outdir, "HalvernInstaller_Linux.zip")
    shutil.copyfile(base, path)
    with zipfile.ZipFile(path, "a") as z:
        harness.keep_stored_names(z)
        top = z.infolist()[0].filename.split("/")[0]
        info = zipfile.ZipInfo(f"{top}/{SETUID_ENTRY}", (2024, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = (0o104755 << 16)
        z.writestr(info, "#!/bin/sh\nid -u\n")
    harness.sign(path)
    return path


class HandoverTest(harness.SandboxTestCase):
    def as_halvern(self, argv):
        return self.box.run(["runuser", "-u", "halvern", "--", *argv], check=False)

    def assert_denied(self, argv):
        res = self.as_halvern(argv)
        self.assertNotEqual(res.returncode, 0, argv)
        self.assertIn("Permission denied", res.stderr, argv)

    def test_the_account_cannot_change_what_the_root_web_installer_runs(self):
        box = self.box
        zip_in = box.put(archive_with_setuid_entry(box.share), "product.zip")
        con = box.answered_installer(["-zip", zip_in], INSTALL_DIR, ACCOUNT_PASSWORD)
        # Right after the extraction, while the database step runs as root: the entry's
        # set-user-ID bit was never given to the file.
        con.expect("unzip file from ", timeout=300)
        self.assertEqual(box.stat(f"{INSTALL_DIR}/{SETUID_ENTRY}"), ("root", "root", "755"))
        con.expect(URL_LINE, timeout=400)
        self.assertEqual(con.wait(timeout=120), 0)
        jvm = box.run(["pgrep", "-u", "root", "-f", "PlinovaInstaller-"]).stdout.split()
        self.assertTrue(jvm, "the web installer runs on as root")

        # What the web installer runs and loads, and the directory holding it, are root's.
        for path in (INSTALL_DIR, INSTALL_DIR + "/java", INSTALL_DIR + "/java/jdk-17/bin/java",
                     INSTALL_DIR + "/webInstaller", JAR):
            self.assertEqual(box.stat(path), ("root", "halvern", "750"), path)
        for path in (INSTALL_DIR + "/bin", INSTALL_DIR + "/docs", INSTALL_DIR + "/lib",
                     f"{INSTALL_DIR}/{SETUID_ENTRY}"):
            self.assertEqual(box.stat(path), ("halvern", "halvern", "750"), path)
        self.assertEqual(box.stat(INSTALL_DIR + "/pgData"), ("postgres", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/halvern-installer.log"),
                         ("root", "halvern", "640"))
        # Nothing below the runtime or the web installer is the account's.
        owned = box.run(["find", INSTALL_DIR + "/java", INSTALL_DIR + "/webInstaller",
                         "(", "!", "-user", "root", "-o", "-perm", "/022", ")", "-print"])
        self.assertEqual(owned.stdout, "")

        jar_before = box.run(["sha256sum", JAR]).stdout
        # Rewriting the JAR in place, renaming the runtime away, planting a file at the top.
        self.assert_denied(["dd", "if=/dev/zero", f"of={JAR}", "bs=1", "count=1",
                            "conv=notrunc"])
        self.assert_denied(["mv", INSTALL_DIR + "/java", INSTALL_DIR + "/java.away"])
        self.assert_denied(["touch", INSTALL_DIR + "/planted"])
        self.assertEqual(box.run(["sha256sum", JAR]).stdout, jar_before)
        self.assertTrue(box.exists(INSTALL_DIR + "/java/jdk-17/bin/java"))
        self.assertFalse(box.exists(INSTALL_DIR + "/java.away"))
        self.assertFalse(box.exists(INSTALL_DIR + "/planted"))
        # What it was handed it may write.
        self.assertEqual(self.as_halvern(["touch", INSTALL_DIR + "/logs/written"]).returncode, 0)
        self.assertEqual(box.run(["pgrep", "-u", "root", "-f", "PlinovaInstaller-"]).stdout.split(),
                         jvm)


if __name__ == "__main__":
    harness.main()

"""The release executable in a root of its own, entered with chroot: first a directory that
holds only the executable, a small archive and an os-release file, as strict as a server
can be; then the same root with what the installer's steps call (the null device and
stand-ins for id, sudo, chown and chmod), where a real extraction runs. Answers come on
standard input. An executable for another architecture runs under a user-mode emulator (a
static program), which the root then holds as well, and nothing else.

    python3 empty_root_test.py INSTALLER STANDIN [--emulator EMULATOR]      (as root)
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

INSTALLER = None
# The test key the test builds trust, to sign the archive as its vendor would.
TEST_SECRET_KEY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "keys", "test-key.sec")
STANDIN = None
EMULATOR = None

CONSENT_PROMPT = "我同意註冊用戶 [halvern] 並添加用戶組 [halvern]  (Y/N) : "
AGREEMENT_QUESTION = "\n我同意上述軟體使用許可協議內容 (Y/N) : "
PASSWORD_PROMPT = "Please enter password for user [halvern] (retry time: {}/3 ): "

OS_RELEASE = """NAME="Red Hat Enterprise Linux"
VERSION="9.4 (Plow)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="9.4"
PRETTY_NAME="Red Hat Enterprise Linux 9.4 (Plow)"
"""

# (entry name below the top folder, content or None for a directory, mode)
ENTRIES = [
    ("README.txt", b"Halvern server, empty-root build.\n", 0o644),
    ("bin/", None, 0o755),
    ("bin/start.sh", b"#!/bin/sh\necho started\n", 0o755),
    ("docs/guide/安裝指南.txt", "安裝指南。\n".encode(), 0o644),
    ("logs/", None, 0o755),
    ("lib/catalog.txt", b"".join(b"line %d\n" % i for i in range(40000)), 0o640),
    # What the later steps start from, checked for before anything changes.
    ("Postgre/rhel/9/rpm/Postgre_Installer.sh", b"#!/bin/sh\n", 0o755),
    ("java/jdk-17/bin/java", b"#!/bin/sh\n", 0o755),
    ("webInstaller/PlinovaInstaller-1.0.jar", b"PK\x05\x06" + bytes(18), 0o644),
]


def make_archive(path):
    with zipfile.ZipFile(path, "w") as z:
        top = zipfile.ZipInfo("HalvernInstaller/")
        top.external_attr = (stat.S_IFDIR | 0o755) << 16
        z.writestr(top, b"")
        for name, data, mode in ENTRIES:
            info = zipfile.ZipInfo("HalvernInstaller/" + name, date_time=(2024, 5, 6, 7, 8, 10))
            kind = stat.S_IFDIR if data is None else stat.S_IFREG
            info.external_attr = (kind | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data or b"")
    subprocess.run(["minisign", "-S", "-s", TEST_SECRET_KEY, "-m", path, "-t", "small archive"],
                   check=True, stdout=subprocess.DEVNULL)


class EmptyRootTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="halvern-empty-root-")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(INSTALLER, os.path.join(self.root, "halvern-installer"))
        self.emulated = []
        if EMULATOR:
            name = os.path.basename(EMULATOR)
            shutil.copy(EMULATOR, os.path.join(self.root, name))
            self.emulated = ["/" + name]
        make_archive(os.path.join(self.root, "small.zip"))
        os.mkdir(os.path.join(self.root, "etc"))
        with open(os.path.join(self.root, "etc", "os-release"), "w") as f:
            f.write(OS_RELEASE)

    def run_inside(self, args, answers):
        res = subprocess.run(
            [shutil.which("chroot"), self.root, *self.emulated, "/halvern-installer", *args],
            input=answers.encode(),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, cwd=self.root)
        return res.returncode, res.stdout.decode("utf-8", "replace")

    def add_what_the_steps_call(self):
        os.makedirs(os.path.join(self.root, "dev"))
        os.mknod(os.path.join(self.root, "dev", "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.chmod(os.path.join(self.root, "dev", "null"), 0o666)
        bin_dir = os.path.join(self.root, "usr", "bin")
        os.makedirs(bin_dir)
        for name in ("id", "sudo", "chown", "chmod"):
            shutil.copy(STANDIN, os.path.join(bin_dir, name))

    def test_only_the_executable_archive_and_os_release(self):
        self.assertEqual(sorted(os.listdir(self.root)),
                         sorted(["etc", "halvern-installer", "small.zip", "small.zip.minisig"]
                                + [e[1:] for e in self.emulated]))

        status, out = self.run_inside(["-h"], "Y\n")
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith(CONSENT_PROMPT + "Usage of /halvern-installer:\n"), out)
        self.assertIn("  -agent\n    \tInstall agent only\n", out)
        self.assertIn('(default "/HalvernInstaller_Linux.zip")', out)

        status, out = self.run_inside([], "N\n")
        self.assertEqual((status, out), (0, CONSENT_PROMPT))

        status, out = self.run_inside([], "Y\nN\n")
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith(CONSENT_PROMPT), out)
        self.assertTrue(out.endswith(AGREEMENT_QUESTION), out)

        # Nothing the account step calls is there: it fails with its message, no crash.
        status, out = self.run_inside(["-unzip", "/opt/halvern", "-zip", "/small.zip"], "Y\nY\n")
        self.assertEqual(status, 1, out)
        self.assertIn(PASSWORD_PROMPT.format(3), out)
        self.assertIn("Alter priviledge to Halvern user failed: ", out)
        self.assertFalse(os.path.exists(os.path.join(self.root, "opt")))

    def test_a_real_extraction_with_what_the_steps_call(self):
        self.add_what_the_steps_call()
        status, out = self.run_inside(
            ["-unzip", "/opt/halvern", "-zip", "/small.zip", "-agent"], "Y\nY\n")
        self.assertIn("unzip file from /small.zip to /opt/halvern successfully！\n", out)
        # The runtime is a script, and this root has no shell: the launch cannot start it.
        self.assertIn("failed to start HalvernInstaller : failed to start "
                      "PlinovaInstaller-1.0.jar: ", out)
        self.assertEqual(status, 1, out)
        dest = os.path.join(self.root, "opt", "halvern")
        for name, data, mode in ENTRIES:
            path = os.path.join(dest, name)
            if data is None:
                self.assertTrue(os.path.isdir(path), name)
                continue
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, name)
        with open(os.path.join(self.root, "standin.log")) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[0], "id halvern")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("entering a root with chroot needs root", file=sys.stderr)
        sys.exit(1)
    INSTALLER, STANDIN = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    if rest[:1] == ["--emulator"]:
        EMULATOR, rest = rest[1], rest[2:]
    unittest.main(argv=sys.argv[:1] + rest, verbosity=2)

"""The sample product archive extracted by the executable built for another architecture,
run under a user-mode emulator, and by this machine's own executable: both trees must hold
the archive's entries, and the same names, kinds, contents, modes and modification times.

Each executable runs in a root of its own, entered with chroot as in empty_root_test.py,
holding the executable (and the emulator), the archive, an os-release file, the null
device and a stand-in for the programs the installer's steps call. The os-release names a
distribution for which the archive carries no database part, so the run ends at the
database step, right after the extraction, having changed nothing else.

    python3 emulated_extraction_test.py --emulator EMULATOR --standin STANDIN \\
        HOST_INSTALLER TARGET_INSTALLER [--archive ARCHIVE]      (as root)

Without --archive, the sample archive of the end-to-end cases is used (made once by
tests/e2e/harness.py with sample/make-archive, below build/e2e-sample).
"""

import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None

TOP = "HalvernInstaller/"
INSTALL_DIR = "/opt/halvern"
INSTALL_LOG = "halvern-installer.log"
# A distribution the database step refuses; the runs take no database step (-agent), and
# the web installer's runtime, a script, cannot start in a root without a shell: each run
# ends once the tree is extracted.
OS_RELEASE = """NAME="Ubuntu"
VERSION="22.04.4 LTS (Jammy Jellyfish)"
ID=ubuntu
ID_LIKE=debian
VERSION_ID="22.04"
PRETTY_NAME="Ubuntu 22.04.4 LTS"
"""


def sample_archive():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__))), "e2e"))
    import harness  # noqa: E402 (the end-to-end harness, with its lock and cache)
    return harness.sample_archive()


def entry_name(info):
    """The entry's name as the installer reads it: UTF-8, which Info-ZIP's zip writes
    without setting the flag that says so (Python then reads it as code page 437)."""
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("utf-8")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def tree(top):
    """Every path below top: kind, mode, owner, modification time in nanoseconds, and for
    a file its size and digest, for a link its target."""
    found = {}
    for dirpath, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = {"mode": oct(stat.S_IMODE(st.st_mode)), "owner": (st.st_uid, st.st_gid),
                     "mtime_ns": st.st_mtime_ns}
            if stat.S_ISDIR(st.st_mode):
                # A directory's time is that of the last entry written into it: the
                # installer restores the times of files only.
                entry.update(kind="dir", mtime_ns=None)
            elif stat.S_ISLNK(st.st_mode):
                entry.update(kind="link", target=os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                entry.update(kind="file", size=st.st_size, sha256=digest(path))
            else:
                entry["kind"] = oct(stat.S_IFMT(st.st_mode))
            found[os.path.relpath(path, top)] = entry
    return found


class EmulatedExtractionTest(unittest.TestCase):
    maxDiff = None

    def extract(self, installer, emulator):
        """Runs installer in a fresh root; returns its exit status, its output and the
        extracted tree."""
        root = tempfile.mkdtemp(prefix="halvern-emulated-")
        self.addCleanup(shutil.rmtree, root)
        shutil.copy(installer, os.path.join(root, "halvern-installer"))
        command = [shutil.which("chroot"), root]
        if emulator:
            shutil.copy(emulator, os.path.join(root, os.path.basename(emulator)))
            command.append("/" + os.path.basename(emulator))
        command += ["/halvern-installer", "-agent", "-unzip", INSTALL_DIR, "-zip", "/product.zip"]
        shutil.copy(self.archive, os.path.join(root, "product.zip"))
        shutil.copy(self.archive + ".minisig", os.path.join(root, "product.zip.minisig"))
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "os-release"), "w") as f:
            f.write(OS_RELEASE)
        os.makedirs(os.path.join(root, "dev"))
        os.mknod(os.path.join(root, "dev", "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.chmod(os.path.join(root, "dev", "null"), 0o666)
        os.makedirs(os.path.join(root, "usr", "bin"))
        for name in ("id", "sudo", "chown", "chmod"):
            shutil.copy(ARGS.standin, os.path.join(root, "usr", "bin", name))
        res = subprocess.run(command, input=b"Y\nY\n", stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=400, cwd=root,
                             env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        out = res.stdout.decode("utf-8", "replace")
        return res.returncode, out, tree(os.path.join(root, INSTALL_DIR.lstrip("/")))

    def setUp(self):
        self.archive = ARGS.archive or sample_archive()

    def test_the_same_tree_as_the_host_executable(self):
        with zipfile.ZipFile(self.archive) as z:
            infos = [(entry_name(i), i) for i in z.infolist() if i.filename != TOP]
            self.assertTrue(all(name.startswith(TOP) for name, _ in infos))
            # What the archive says: each file's content, and every name below the top folder.
            contents = {}
            for name, i in infos:
                if not i.is_dir():
                    contents[name[len(TOP):]] = hashlib.sha256(z.read(i)).hexdigest()
            names = {name[len(TOP):].rstrip("/") for name, _ in infos}
            file_times = {i.date_time for _, i in infos if not i.is_dir()}
        # Parents that the archive does not list are made as well.
        for name in list(names):
            while "/" in name:
                name = name.rsplit("/", 1)[0]
                names.add(name)
        self.assertGreater(len(contents), 100)

        trees = {}
        for label, installer, emulator in (("host", ARGS.host, None),
                                           ("emulated", ARGS.target, ARGS.emulator)):
            status, out, found = self.extract(installer, emulator)
            done = f"unzip file from /product.zip to {INSTALL_DIR} successfully！\n"
            self.assertIn(done, out, f"{label}: {out}")
            self.assertEqual(status, 1, f"{label}: {out}")
            # The run's own log lies beside the archive's entries; its lines differ run to run.
            self.assertEqual(found.pop(INSTALL_LOG, {}).get("kind"), "file", label)
            self.assertEqual(set(found), names, label)
            for name, sha in contents.items():
                self.assertEqual(found[name].get("sha256"), sha, f"{label}: {name}")
            trees[label] = found

        host, emulated = trees["host"], trees["emulated"]
        differ = [(name, host[name], emulated[name]) for name in sorted(host)
                  if host[name] != emulated[name]]
        self.assertEqual(differ[:20], [], f"{len(differ)} paths differ")
        # The archive's modes and times came through, not one default for everything.
        self.assertGreater(len({e["mode"] for e in host.values()}), 2)
        # The archive's files carry times of their own (the sample is made so); each
        # distinct time must come through as one.
        self.assertGreater(len(file_times), 2)
        self.assertEqual(len({e["mtime_ns"] for e in host.values() if e["kind"] == "file"}),
                         len(file_times))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("entering a root with chroot needs root", file=sys.stderr)
        sys.exit(1)
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--archive")
    parser.add_argument("host")
    parser.add_argument("target")
    ARGS, rest = parser.parse_known_args()
    for path in (ARGS.host, ARGS.target, ARGS.standin):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build it first (scripts/build-aarch64)")
    unittest.main(argv=sys.argv[:1] + rest, verbosity=2)

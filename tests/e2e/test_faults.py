"""Faults met by the real installer: a file system that fills up or is read-only under
the install directory, an archive cut short while it is read, a web installer that dies
at once or never answers, no sudo, a configuration file that cannot be written (a
read-only mount) or not grown (a full disk).

Each run must end with a message an operator can act on and exit status 1; the runs that
end before the database step must write nothing outside the install directory. Where the extraction fails part-way, no file may
pass for whole when it is not: a file gets its entry's time only once all of its bytes
are written, so every file that carries its entry's time must hold exactly the entry's
bytes, and the progress line may never count more files than are whole.
"""

import calendar
import json
import os
import re
import shutil
import tempfile
import time
import zipfile

import harness
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "postgre", "halvernInstaller")

INSTALL_DIR = "/opt/halvern"
TOP = "HalvernInstaller/"
EXTRACT_FAILED = "transfer file faild, please check related file has been closed : "
PROGRESS = re.compile(r"\rExtracting: (\d+)% \((\d+)/(\d+)\) \| Elapsed: \d+(?:h\d+m|m)?\d*s")
JAR = "PlinovaInstaller-1.0.0.jar"
LAUNCHER = TOP + "java/jdk-17/bin/java"
NO_PORT = "failed to start HalvernInstaller : no available port"

# Every regular file below a directory inside the container: relative path -> [modified
# time in whole seconds, size, CRC-32].
TREE_SCRIPT = r"""
import json, os, sys, zlib
root = sys.argv[1]
out = {}
for d, _, files in os.walk(root):
    for f in files:
        p = os.path.join(d, f)
        st = os.lstat(p)
        crc = 0
        with open(p, "rb") as fh:
            while chunk := fh.read(1 << 20):
                crc = zlib.crc32(chunk, crc)
        out[os.path.relpath(p, root)] = [st.st_mtime_ns // 10**9, st.st_size, crc]
print(json.dumps(out))
"""

# Everything changed since the marker in the container, with its change time: one
# "ctime<TAB>path" line each. The install directory is left out, and so are the places that
# belong to the container's own programs, the harness or this machine's project tree, and
# the service account's home, which the account step hands to the account, and this
# machine's compiler cache, whose files a build beside the tests makes and removes between
# the listing inside and the look at them here.
OUTSIDE_SCRIPT = r"""
find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
  -o -path /opt/share -o -path /work -o -path /var/log/journal -o -path /home/halvern \
  -o -path /root/.cache/ccache -o -path "$1" \) -prune \
  -o -cnewer /var/tmp/.upper-marker -printf '%C@\t%p\n'
"""

# A web installer that takes connections on its port and never answers them.
SILENT_SERVER = ("import socket, sys, time\n"
                 "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind((\"0.0.0.0\", int(sys.argv[1]))); s.listen(8)\n"
                 "held = []\n"
                 "while True: held.append(s.accept())\n")


def stored_name(info):
    """The entry's name as the installer writes it: its stored bytes, which zipfile decodes
    as code page 437 when the UTF-8 flag is not set."""
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("utf-8", "surrogateescape")


def entries(archive):
    """The archive's file entries: name -> (modified time as UTC seconds, size, CRC-32)."""
    with zipfile.ZipFile(archive) as z:
        return {stored_name(i): (calendar.timegm(i.date_time + (0, 0, 0)), i.file_size, i.CRC)
                for i in z.infolist() if not i.is_dir()}


def rebuilt_archive(directory, replace):
    """A copy of the sample archive with some entries' data replaced (name -> bytes)."""
    path = os.path.join(directory, "HalvernInstaller_Linux.zip")
    with zipfile.ZipFile(harness.sample_archive()) as src, \
            zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            dst.writestr(info, replace.get(info.filename, src.read(info)))
    harness.sign(path)
    return path


class FaultTest(harness.SandboxTestCase):
    def setUp(self):
        super().setUp()
        # An existing account: the runs go past the account step without a password.
        self.box.run(["useradd", "-m", "halvern"])

    def start(self, args, console=None):
        """Starts the installer with `args` (or the program on `console`) and answers
        both questions."""
        con = console or self.box.installer(args)
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        return con

    def mark_outside(self):
        """Starts watching for files written outside the install directory."""
        self.marked_at = time.time()
        self.box.run(["touch", "/var/tmp/.upper-marker"])
        time.sleep(0.01)

    def assert_nothing_written_outside(self, install_dir=INSTALL_DIR):
        """The container's root shows this machine's own root through its lower layer, so
        this machine's changes show inside too: those keep the change time they have here,
        while anything written inside gets a change time of its own. A path this machine
        changed again after the listing (a build beside the tests) has a change time here
        that is newer than the mark: that one is this machine's too."""
        written = []
        for line in self.box.run(["sh", "-c", OUTSIDE_SCRIPT, "sh", install_dir],
                                 timeout=300).stdout.splitlines():
            ctime, path = line.split("\t", 1)
            try:
                here = os.lstat(path).st_ctime_ns / 1e9
                same = abs(here - float(ctime)) < 1e-6 or here >= self.marked_at
            except FileNotFoundError:
                same = False
            # Making the install directory changes the directories above it.
            if not same and not (install_dir + "/").startswith(path.rstrip("/") + "/"):
                written.append(path)
        self.assertEqual(written, [])

    def tree(self, directory=INSTALL_DIR):
        return json.loads(self.box.run(["python3", "-c", TREE_SCRIPT, directory],
                                       timeout=300).stdout)

    def extraction_output(self, con):
        """The console after the "ready" line: progress lines only, then the failure.
        Returns (the failure line, the last count of files the progress line showed)."""
        out = con.output
        ready = f"ready to download file to  {INSTALL_DIR}\n"
        self.assertIn(ready, out)
        rest = out[out.index(ready) + len(ready):]
        progress = list(PROGRESS.finditer(rest))
        end = progress[-1].end() if progress else 0
        self.assertEqual("".join(m.group(0) for m in progress), rest[:end], rest)
        shown = int(progress[-1].group(2)) if progress else 0
        return rest[end:], shown

    def assert_no_false_whole_file(self, archive, shown):
        """Every file bearing its entry's time is whole; returns the files that are not."""
        want = entries(archive)
        whole, broken = 0, []
        for rel, (mtime, size, crc) in self.tree().items():
            if rel == harness.INSTALL_LOG:
                continue
            name = TOP + rel
            self.assertIn(name, want)
            if [mtime, size, crc] == list(want[name]):
                whole += 1
                continue
            broken.append(rel)
            self.assertNotEqual(mtime, want[name][0], f"{rel} passes for whole but is not")
        self.assertLessEqual(shown, whole)
        return broken

    # -- extraction --------------------------------------------------------------

    def test_too_little_free_space_is_refused_before_anything_is_written(self):
        box = self.box
        # The sample unpacks to about 43 MiB.
        box.sh(f"mkdir -p {INSTALL_DIR}\n"
               f"mount -t tmpfs -o size=8m,mode=755 tmpfs {INSTALL_DIR}")
        archive = harness.sample_archive()
        need = sum(i.file_size for i in zipfile.ZipFile(archive).infolist() if not i.is_dir())
        zip_in = box.put(archive)
        self.mark_outside()
        con = self.start(["-zip", zip_in, "-unzip", INSTALL_DIR])
        self.assertEqual(con.wait(timeout=120), 1)
        blocks, block_size = box.run(["stat", "-f", "-c", "%a %S", INSTALL_DIR]).stdout.split()
        free = int(blocks) * int(block_size)
        # Refused before the first change: right after the questions, no account step.
        self.assertTrue(con.output.endswith(
            f"{EXTRACT_FAILED}the archive needs {need} bytes but "
            f"{INSTALL_DIR} has {free} bytes free\n"), con.output[-600:])
        self.assertNotIn("ready to download file to", con.output)
        # Nothing written there, not even a log: the directory was not yet the installer's.
        self.assertEqual(box.run(["find", INSTALL_DIR, "-mindepth", "1"]).stdout, "")
        self.assert_nothing_written_outside()

    def test_file_system_filling_up_names_the_entry_and_leaves_no_false_whole_file(self):
        box = self.box
        archive = harness.sample_archive()
        # Room for every byte of the archive's files and for the run's log, so that the
        # free-space check passes; but each file takes whole 4 KiB pages, about 85 KiB
        # more in all, so the file system fills up near the end.
        need = sum(i.file_size for i in zipfile.ZipFile(archive).infolist() if not i.is_dir())
        size = (need + 4095) // 4096 * 4096 + 2 * 4096
        box.sh(f"mkdir -p {INSTALL_DIR}\n"
               f"mount -t tmpfs -o size={size},mode=755 tmpfs {INSTALL_DIR}")
        zip_in = box.put(archive)
        self.mark_outside()
        t0 = time.monotonic()
        con = self.start(["-zip", zip_in, "-unzip", INSTALL_DIR])
        self.assertEqual(con.wait(timeout=120), 1)
        elapsed = time.monotonic() - t0
        failure, shown = self.extraction_output(con)
        m = re.fullmatch(re.escape(EXTRACT_FAILED) + r"failed to extract (\S[^\n]*?): copy failed: "
                         r"write (/[^\n]*): No space left on device\n", failure)
        self.assertTrue(m, failure)
        name, path = m.groups()
        self.assertTrue(name.startswith(TOP), name)
        self.assertEqual(path, f"{INSTALL_DIR}/{name[len(TOP):]}")
        broken = self.assert_no_false_whole_file(archive, shown)
        # The failed entry is there in part, without its entry's time.
        self.assertIn(name[len(TOP):], broken)
        self.assertEqual(box.run(["stat", "-f", "-c", "%a", INSTALL_DIR]).stdout, "0\n")
        self.assertNotIn("unzip file from", con.output)
        self.assertNotIn("ready to init PostgreSQL", con.output)
        self.assert_nothing_written_outside()
        harness.log(f"full file system: failed after {elapsed:.1f} s, {shown} files shown "
                    f"done, {len(broken)} not whole")

    def test_read_only_destination(self):
        box = self.box
        zip_in = box.put(harness.sample_archive())
        # (install directory, how the read-only file system is laid, expected failure)
        cases = [
            # The install directory itself is a read-only mount (root's alone, as an install
            # directory must be): the first directory the extraction must make fails.
            (INSTALL_DIR,
             f"mkdir -p {INSTALL_DIR}\nmount -t tmpfs -o ro,mode=755 tmpfs {INSTALL_DIR}",
             f"{EXTRACT_FAILED}failed to create directory {INSTALL_DIR}/webInstaller: "
             f"mkdir {INSTALL_DIR}/webInstaller: Read-only file system\n"),
            # It lies below a read-only mount and does not exist yet.
            ("/srv/ro/halvern", "mkdir -p /srv/ro\nmount -t tmpfs -o ro tmpfs /srv/ro",
             "init file path error : mkdir /srv/ro/halvern: Read-only file system\n"),
        ]
        for install_dir, script, expected in cases:
            with self.subTest(install_dir=install_dir):
                box.sh(script)
                self.mark_outside()
                con = self.start(["-zip", zip_in, "-unzip", install_dir])
                self.assertEqual(con.wait(timeout=120), 1)
                # A log that cannot be written costs one line, and the run goes on.
                self.assertTrue(con.output.endswith(AGREEMENT_PROMPT + "Y\n" + (
                    f"install log: open {install_dir}/{harness.INSTALL_LOG}: Read-only file "
                    f"system\nready to download file to  {install_dir}\n"
                    if install_dir == INSTALL_DIR else "") + expected), con.output[-600:])
                ro_root = INSTALL_DIR if install_dir == INSTALL_DIR else "/srv/ro"
                self.assertEqual(box.run(["find", ro_root, "-mindepth", "1"]).stdout, "")
                self.assert_nothing_written_outside(install_dir)

    def test_archive_cut_short_while_it_is_read(self):
        box = self.box
        archive = harness.sample_archive()
        zip_in = box.put(archive)
        host_zip = os.path.join(box.share, os.path.basename(archive))
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        # Every read of entry data is held back a moment, so that the extraction is still
        # under way when the archive shrinks to half its size.
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        con = box.console(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pread64",
                           "-e", "inject=pread64:delay_enter=20000", prog, "-zip", zip_in,
                           "-unzip", INSTALL_DIR], cwd=box.share_in)
        self.mark_outside()
        self.start(None, console=con)
        con.expect("\rExtracting: ", timeout=120)
        cut = os.path.getsize(host_zip) // 2
        os.truncate(host_zip, cut)
        self.assertEqual(con.wait(timeout=300), 1)
        failure, shown = self.extraction_output(con)
        m = re.fullmatch(re.escape(EXTRACT_FAILED) + r"failed to extract (\S[^\n]*?): "
                         r"(open source failed|copy failed): ([^\n]*)\n", failure)
        self.assertTrue(m, failure)
        name, where, cause = m.groups()
        self.assertEqual(cause, "unexpected EOF", failure)
        # The entry named reaches past the cut.
        info = next(i for i in infos if stored_name(i) == name)
        self.assertGreater(info.header_offset + 30 + len(info.filename.encode()) +
                           info.compress_size, cut)
        broken = self.assert_no_false_whole_file(archive, shown)
        # Failing at the entry's start leaves no file; failing while copying, a broken one.
        if where == "copy failed" or box.exists(f"{INSTALL_DIR}/{name[len(TOP):]}"):
            self.assertIn(name[len(TOP):], broken)
        self.assert_nothing_written_outside()
        harness.log(f"cut archive: {shown} files shown done, {len(broken)} not whole, "
                    f"failed at {name}: {where}")

    # -- the web installer -------------------------------------------------------

    def web_installer_run(self, replace):
        """A whole agent-only run on the sample archive with some entries replaced; returns
        (console, seconds from the line before the launch to the end)."""
        box = self.box
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        zip_in = box.put(rebuilt_archive(tmp, replace))
        con = self.start(["-zip", zip_in, "-unzip", INSTALL_DIR, "-agent"])
        con.expect("ready to init PostgreSQL\n", timeout=120)
        t0 = time.monotonic()
        self.assertEqual(con.wait(timeout=200), 1)
        return con, time.monotonic() - t0

    def launch_attempts(self, output):
        return re.findall(r"starting " + re.escape(JAR) + r" at port (\d+)\.\.\.\n", output)

    def test_web_installer_that_exits_at_once(self):
        # Not a JAR at all: the runtime gives up at once, on every port.
        con, elapsed = self.web_installer_run({TOP + "webInstaller/" + JAR: b"not a jar\n"})
        out = con.output
        self.assertTrue(out.endswith(NO_PORT), out[-600:])
        self.assertEqual(self.launch_attempts(out), ["8092", "8093", "8094", "8095"])
        self.assertNotIn("HalvernInstaller URL", out)
        # 60 s budget, tested before each 15 s attempt.
        self.assertGreater(elapsed, 59)
        self.assertLess(elapsed, 80)
        # Nothing of it is left running.
        self.assertEqual(self.box.run(["pgrep", "-f", JAR], check=False).stdout, "")
        harness.log(f"web installer exiting at once: launch failed after {elapsed:.1f} s")

    def test_web_installer_that_never_answers(self):
        with zipfile.ZipFile(harness.sample_archive()) as z:
            launcher = z.read(LAUNCHER).decode()
        # The version check still reaches the real runtime; the start takes connections
        # and never answers them.
        shebang, rest = launcher.split("\n", 1)
        silent = (f"{shebang}\n"
                  "for a; do [ \"$a\" = -version ] && exec " + rest.split("exec ", 1)[1].split(
                      '"$@"')[0] + "\"$@\"; done\n"
                  "port=; prev=\n"
                  "for a; do [ \"$prev\" = -port ] && port=$a; prev=$a; done\n"
                  f"exec python3 -c '{SILENT_SERVER}' \"$port\"\n")
        con, elapsed = self.web_installer_run({LAUNCHER: silent.encode()})
        out = con.output
        self.assertTrue(out.endswith(NO_PORT), out[-600:])
        # The first web installer holds its request until the budget is spent.
        self.assertEqual(self.launch_attempts(out), ["8092"])
        self.assertGreater(elapsed, 59)
        self.assertLess(elapsed, 80)
        self.assertNotIn("HalvernInstaller URL", out)
        self.assertRegex(self.box.run(["ss", "-ltnH"]).stdout, r":8092\b")
        harness.log(f"silent web installer: launch failed after {elapsed:.1f} s")

    # -- the system --------------------------------------------------------------

    def test_sudo_missing(self):
        box = self.box
        box.run(["mv", "/usr/bin/sudo", "/usr/bin/sudo.away"])
        missing = 'failed to start "sudo": No such file or directory'
        # (the account exists, passwords typed, what follows the agreement)
        cases = [
            (True, [], f"Alter priviledge to Halvern user failed: chown failed: {missing}\n"),
            # The account cannot be made: each attempt ends without a word, as for any
            # refused creation, and the run ends after the third.
            (False, ["Sudo-less pw:1"] * 3,
             "".join(harness.password_prompt(i) + "\n" for i in (1, 2, 3)) +
             "Alter priviledge to Halvern user failed: failed to create Halvern user: "
             "failed to set password for [Halvern]\n\n"),
        ]
        for account, typed, expected in cases:
            with self.subTest(account=account):
                if not account:
                    box.run(["userdel", "-r", "halvern"])
                self.mark_outside()
                con = self.start(["-unzip", INSTALL_DIR])
                for attempt, pw in enumerate(typed, 1):
                    con.answer(harness.password_prompt(attempt), pw)
                self.assertEqual(con.wait(timeout=60), 1)
                self.assertTrue(con.output.endswith(AGREEMENT_PROMPT + "Y\n" + expected),
                                con.output[-600:])
                self.assertFalse(box.exists(INSTALL_DIR))
                self.assertEqual(box.run(["id", "halvern"], check=False).returncode == 0,
                                 account)
                self.assert_nothing_written_outside()

    def test_configuration_file_that_cannot_be_written(self):
        box = self.box
        # Right after the archive's data directory has been copied into place, its
        # postgresql.conf becomes a read-only mount: readable, and not writable by root.
        # sudo finds programs in /usr/local/sbin first.
        box.sh("cat > /usr/local/sbin/rsync <<'EOF'\n"
               "#!/bin/sh\n"
               "/usr/bin/rsync \"$@\" || exit\n"
               "for last; do :; done\n"
               f"if [ \"$last\" = {INSTALL_DIR}/pgData ]; then\n"
               "  conf=$last/postgresql.conf\n"
               "  mount --bind \"$conf\" \"$conf\" && mount -o remount,bind,ro \"$conf\"\n"
               "fi\n"
               "EOF\n"
               "chmod 755 /usr/local/sbin/rsync")
        zip_in = box.put(harness.sample_archive())
        conf = f"{INSTALL_DIR}/pgData/postgresql.conf"
        con = self.start(["-zip", zip_in, "-unzip", INSTALL_DIR])
        self.assertEqual(con.wait(timeout=300), 1)
        self.assertTrue(con.output.endswith(
            "init Postgres 16 database successfully!\n"
            "[error]: failed to start PostgreSQL service: failed to update postgresql.conf: "
            f"failed to write postgresql.conf: open {conf}: Read-only file system\n"),
            con.output[-600:])
        # The mount held, the file is as copied, and the service was never started.
        self.assertIn(f" {conf} ", box.read("/proc/self/mountinfo"))
        self.assertRegex(box.read(conf), r"(?m)^#?port = 5432")
        self.assertNotEqual(box.run(["systemctl", "is-active", "postgresql-16"],
                                    check=False).stdout, "active\n")

    def test_configuration_file_on_a_full_file_system_is_kept_whole(self):
        box = self.box
        # The install directory is a file system of its own. Once the archive's database
        # folder has been removed, the host-access file is made to end just short of a
        # page, so that the added rule needs one page more, and every free page is taken.
        hba = f"{INSTALL_DIR}/pgData/pg_hba.conf"
        box.sh(f"mkdir -p {INSTALL_DIR}\n"
               f"mount -t tmpfs -o size=256m,mode=755 tmpfs {INSTALL_DIR}\n"
               "cat > /usr/local/sbin/rm <<'EOF'\n"
               "#!/bin/sh\n"
               "/usr/bin/rm \"$@\" || exit\n"
               f"if [ \"$*\" = '-rf {INSTALL_DIR}/Postgre' ]; then\n"
               f"  size=$(stat -c %s {hba})\n"
               "  pad=$(( (size / 4096 + 2) * 4096 - 16 - size - 2 ))\n"
               f"  printf '#%s\\n' \"$(head -c $pad /dev/zero | tr '\\0' x)\" >> {hba}\n"
               f"  cp {hba} /var/tmp/pg_hba.conf.before\n"
               f"  dd if=/dev/zero of={INSTALL_DIR}/filler bs=4096 2>/dev/null || true\n"
               "fi\n"
               "EOF\n"
               "chmod 755 /usr/local/sbin/rm")
        zip_in = box.put(harness.sample_archive())
        con = self.start(["-zip", zip_in, "-unzip", INSTALL_DIR])
        self.assertEqual(con.wait(timeout=300), 1)
        self.assertTrue(con.output.endswith(
            "init Postgres 16 database successfully!\n"
            "[error]: failed to start PostgreSQL service: failed to update pg_hba.conf: "
            f"failed to write pg_hba.conf: write {hba}: No space left on device\n"),
            con.output[-600:])
        self.assertEqual(box.run(["stat", "-f", "-c", "%a", INSTALL_DIR]).stdout, "0\n")
        before = box.read("/var/tmp/pg_hba.conf.before")
        self.assertEqual(len(before) % 4096, 4096 - 16)
        # Nothing of the file is lost: it is as it was before the failed rewrite.
        self.assertEqual(box.read(hba), before)


if __name__ == "__main__":
    harness.main()

"""The role's module halvern_installer_log, its reading without Ansible: what it reads of
an install log and what it refuses, on real files in a temporary directory (as root: the
log it trusts is root's).

    python3 tests/ansible/halvern_installer_log_test.py
"""

import os
import runpy
import shutil
import signal
import tempfile
import types
import unittest

MODULE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "deploy", "ansible", "roles", "halvern_installer", "library",
    "halvern_installer_log.py")
# The module's own code, loaded as a plain file: it runs its main only as a program.
log_module = types.SimpleNamespace(**runpy.run_path(MODULE))

MIB = 1 << 20
SECRET = b"root:$6$only-root-may-read-this:19000:0:99999:7:::\n"


@unittest.skipIf(os.geteuid() != 0, "needs root: the install log it trusts is root's")
class ReadTailTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hv-log-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.log = os.path.join(self.dir, "halvern-installer.log")
        self.secret = os.path.join(self.dir, "shadow")
        self.write(self.secret, SECRET, 0o600)

    def write(self, path, data, mode=0o640):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def read(self):
        # A FIFO opened for reading without O_NONBLOCK waits for a writer that never
        # comes: the alarm ends such a wait with a failure instead of a hang.
        def hung(*_):
            raise AssertionError(f"reading {self.log} did not return")
        old = signal.signal(signal.SIGALRM, hung)
        signal.alarm(30)
        try:
            return log_module.read_tail(self.log)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, old)

    def test_refuses_what_the_installer_did_not_write(self):
        def link():
            os.symlink(self.secret, self.log)

        def hard_link():
            os.link(self.secret, self.log)

        def fifo():
            os.mkfifo(self.log, 0o640)

        def directory():
            os.mkdir(self.log)

        def other_owner():
            self.write(self.log, SECRET)
            os.chown(self.log, 4242, 4242)

        def link_to_a_fifo():
            os.mkfifo(self.secret + ".fifo")
            os.symlink(self.secret + ".fifo", self.log)

        path = self.log
        rows = [
            ("link", link, f"{path} is a link, not the file the installer wrote"),
            ("link to a FIFO", link_to_a_fifo, f"{path} is a link, not the file the installer"
             " wrote"),
            ("hard link", hard_link, f"{path} has 2 names (hard links), not only the one the"
             " installer gave it"),
            ("FIFO", fifo, f"{path} is a FIFO, not the file the installer wrote"),
            ("directory", directory, f"{path} is a directory, not the file the installer wrote"),
            ("other owner", other_owner, f"{path} is owned by 4242, not by root, who writes the"
             " install log"),
        ]
        for name, make, reason in rows:
            with self.subTest(name):
                make()
                try:
                    self.assertEqual(self.read(), {"found": True, "reason": reason})
                finally:
                    for p in (self.log, self.secret + ".fifo"):
                        if os.path.isdir(p) and not os.path.islink(p):
                            os.rmdir(p)
                        elif os.path.lexists(p):
                            os.unlink(p)

    def test_the_file_judged_is_the_file_read_whatever_its_name_becomes(self):
        # What an account that watches for the log's open can do at that moment, done at
        # that moment: the open itself runs the change.
        genuine = b"the installer's own lines\n"

        def swap_for_a_link():
            os.symlink(self.secret, self.log + ".swap")
            os.rename(self.log + ".swap", self.log)

        def swap_for_the_secret():
            os.link(self.secret, self.log + ".swap")
            os.rename(self.log + ".swap", self.log)

        def remove_its_own_name():
            os.unlink(self.log)

        rows = [
            # (case, before the open, at the open, result)
            ("swapped for a link once open", None, swap_for_a_link,
             {"found": True, "content": genuine, "length": len(genuine),
              "size": len(genuine), "omitted": 0}),
            ("a hard link to a root file, its own name removed once open",
             lambda: (os.unlink(self.log), os.link(self.secret, self.log)),
             remove_its_own_name,
             {"found": True, "reason": f"{self.log} has 2 names (hard links), not only the one"
              " the installer gave it"}),
        ]
        real_open = os.open
        for name, before, at_open, expected in rows:
            with self.subTest(name):
                self.write(self.log, genuine)
                if before:
                    before()

                def opening(path, flags, *args, **kw):
                    fd = real_open(path, flags, *args, **kw)
                    if path == self.log:
                        at_open()
                    return fd
                log_module.read_tail.__globals__["os"].open = opening
                try:
                    self.assertEqual(self.read(), expected)
                finally:
                    log_module.read_tail.__globals__["os"].open = real_open
                    for p in (self.log, self.log + ".second", self.log + ".swap"):
                        if os.path.lexists(p):
                            os.unlink(p)
        # A name swapped between the look at it and its open: another file is refused.
        self.write(self.log, genuine)

        def swapped_before_open(path, flags, *args, **kw):
            if path == self.log:
                swap_for_the_secret()
            return real_open(path, flags, *args, **kw)
        log_module.read_tail.__globals__["os"].open = swapped_before_open
        try:
            self.assertEqual(self.read(), {"found": True, "reason": f"{self.log} was replaced"
                                           " while it was opened, not the file the installer"
                                           " wrote"})
        finally:
            log_module.read_tail.__globals__["os"].open = real_open

    def test_reads_the_installers_log_whole_or_its_last_mib(self):
        # Each MiB of the big one is told apart from the others.
        big = b"".join(bytes([i]) * MIB for i in (1, 2, 3)) + b"\xff tail"
        for name, data, tail in [("small", b"a line\n\xff not UTF-8\n", None),
                                 ("empty", b"", None),
                                 ("exactly 1 MiB", b"x" * MIB, None),
                                 ("over 3 MiB", big, big[-MIB:])]:
            with self.subTest(name):
                self.write(self.log, data)
                tail = data if tail is None else tail
                try:
                    got = self.read()
                finally:
                    os.unlink(self.log)
                content = got.pop("content", None)
                # (Not assertEqual on the bytes: its report of a difference of a MiB would
                # take minutes.)
                self.assertTrue(content == tail, f"{len(content or b'')} bytes, starting"
                                f" {(content or b'')[:16]!r}, not the last {len(tail)}")
                self.assertEqual(got, {"found": True, "length": len(tail), "size": len(data),
                                       "omitted": len(data) - len(tail)})

    def test_a_missing_log_is_no_reason(self):
        self.assertEqual(self.read(), {"found": False})
        # Nor an install directory that is not there.
        self.log = os.path.join(self.dir, "gone", "halvern-installer.log")
        self.assertEqual(self.read(), {"found": False})


def run(status="0", path="/opt/halvern", how="given with -unzip", url="http://10.0.0.5:8092"):
    """One run as the installer logs it."""
    lines = ["==== run started: halvern-installer 1.0 for linux", "os: linux Debian 12",
             "command line: halvern-installer -unzip=/opt/halvern"]
    if path is not None:
        lines.append(f"install path: {path} ({how})")
    if url is not None:
        lines.append(f"web installer address: {url}")
    if status is not None:
        lines.append(f"==== run ended: exit status {status}; the console's last line: - Java")
    return "".join(f"2027-01-02T23:54:57.{i:03d}Z {line}\n" for i, line in enumerate(lines))


class LastRunTest(unittest.TestCase):
    def test_the_last_run_decides(self):
        done = (True, "http://10.0.0.5:8092")
        no = (False, "")
        cases = [
            ("one completed run", run(), done),
            ("answered at the prompt", run(how="answered at the prompt"), done),
            ("a failed run after a completed one", run() + run(status="1"), no),
            ("a completed run after a failed one", run(status="1") + run(), done),
            ("another install directory", run(path="/opt/other"), no),
            ("a directory that only begins with this one", run(path="/opt/halvern2"), no),
            ("no install path (a run that stopped before it)", run(path=None), no),
            ("a run still going or killed: no end", run(status=None), no),
            ("a later run that has not ended", run() + run(status=None), no),
            ("lines after the end", run() + "2027-01-02T23:55:00.000Z step x: started\n", no),
            ("its start cut off by the tail", run().split("\n", 1)[1], no),
            ("an end line without its stamp", run()[:-1].rsplit("\n", 1)[0]
             + "\n==== run ended: exit status 0; x\n", no),
            ("status 10", run(status="10"), no),
            ("empty", "", no),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(log_module.last_run(text, "/opt/halvern"), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The install log with the real installer: what a run leaves in halvern-installer.log at
the top of its install directory, read as support reads it after a success, after a
failed initdb and after a second run, and what it must never hold.
"""

import re
import zipfile

import harness

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "base", "zip", "postgre", "permission")

INSTALL_DIR = "/opt/halvern"
LOG = f"{INSTALL_DIR}/{harness.INSTALL_LOG}"
ACCOUNT_PASSWORD = "Log-e2e pw:7"
# One word, as a path prompt takes the first word of the line.
ASTRAY_PASSWORD = "Astray-pw:9qZ"
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "
STEPS = ("service account", "install directory", "archive path", "extraction", "database",
         "web installer")


def unstamped(log):
    """The log's lines without their time stamps, each of which must be there."""
    lines = log.split("\n")
    assert lines[-1] == "", "the log ends with a line break"
    for line in lines[:-1]:
        assert re.match(STAMP, line), line
    return [line[len("2026-12-17T02:03:04.567Z "):] for line in lines[:-1]]


def last_console_line(output):
    return output.rstrip("\n").split("\n")[-1].split("\r")[-1]


class InstallLogTest(harness.SandboxTestCase):
    def run_installer(self, zip_in, new_account):
        return self.box.answered_installer(["-zip", zip_in], INSTALL_DIR,
                                           ACCOUNT_PASSWORD if new_account else None)

    def assert_child(self, lines, pattern):
        found = [line for line in lines if re.fullmatch(pattern, line)]
        self.assertTrue(found, f"no line matches {pattern!r}")
        return found

    def test_a_whole_run_is_logged_and_a_second_run_appends(self):
        box = self.box
        zip_in = box.put(harness.sample_archive())
        con = self.run_installer(zip_in, new_account=True)
        self.assertEqual(con.wait(timeout=400), 0, con.output[-2000:])
        log = box.read(LOG)
        lines = unstamped(log)

        # The header opens the run; the dialogue's decisions follow, never the answers.
        self.assertRegex(lines[0], r"^==== run started: halvern-installer \S+ for Linux$")
        self.assertNotIn("unknown", lines[0])
        self.assertRegex(lines[1], r"^os: linux \S+ \d+$")
        self.assertRegex(lines[2], r"^kernel: Linux \S+ (x86_64|aarch64)$")
        self.assertEqual(lines[3], "user: real uid 0 gid 0, effective uid 0 gid 0")
        self.assertRegex(lines[4], r"^umask: 0[0-7]{3}$")
        self.assertRegex(lines[5], r"^working directory: /")
        self.assertRegex(lines[6], r"^command line: \S*halvern-installer -zip " + re.escape(zip_in))
        for decision in ("service account and group: agreed", "licence: accepted",
                         f"install path: {INSTALL_DIR} (answered at the prompt)",
                         f"archive path: {zip_in}"):
            self.assertIn(decision, lines)

        # Every step, done; the children with their statuses, the password's only as given
        # on standard input.
        for step in STEPS:
            self.assert_child(lines, rf"step {step}: done after \d+\.\d{{3}} s")
        self.assert_child(lines, r"child \[sudo useradd .*\] through sudo: exit status 0 "
                                 r"after \d+\.\d{3} s")
        self.assert_child(lines, r"child \[sudo chpasswd\] through sudo, standard input given "
                                 r"\(not logged\): exit status 0 after \d+\.\d{3} s")
        self.assert_child(lines, r"child \[sudo -u postgres /usr/pgsql-16/bin/initdb -D "
                                 + re.escape(INSTALL_DIR) + r"/pgData\] through sudo: exit "
                                 r"status 0 after \d+\.\d{3} s")
        self.assert_child(lines, r"child \[sudo systemctl .*\] through sudo: exit status 0 "
                                 r"after .*")
        # initdb's own output follows it.
        self.assertIn("| Success. You can now start the database server using:", lines)

        entries = len(zipfile.ZipFile(harness.sample_archive()).infolist())
        extraction = self.assert_child(lines, r"extraction: (\d+) entries, (\d+) of (\d+) "
                                              r"files written, \d+ bytes in all, .*")
        m = re.match(r"extraction: (\d+) entries, (\d+) of (\d+)", extraction[0])
        self.assertEqual(int(m.group(1)), entries)
        self.assertEqual(m.group(2), m.group(3))
        self.assertEqual(sum(line.startswith("extraction:") for line in lines), 1)
        self.assert_child(lines, r"web installer: port 8092, process id \d+")
        self.assert_child(lines, r"web installer: port 8092: answered status 200")
        self.assertEqual(lines[-1], "==== run ended: exit status 0; the console's last line: "
                         + last_console_line(con.output))
        self.assertNotIn(ACCOUNT_PASSWORD, log)
        # Root's and the service account group's to read, nobody's else.
        self.assertEqual(box.stat(LOG), ("root", "halvern", "640"))

        # A second run is refused by its checks, before any change: it appends a run of
        # its own to the same file, whose failure reads as the console's.
        con = self.run_installer(zip_in, new_account=False)
        self.assertEqual(con.wait(timeout=300), 1)
        again = box.read(LOG)
        self.assertTrue(again.startswith(log))
        second = unstamped(again[len(log):])
        self.assertRegex(second[0], r"^==== run started: ")
        failure = last_console_line(con.output)
        self.assertIn("is owned by another user", failure)
        self.assert_child(second, r"step checks: failed: " + re.escape(failure) +
                          r" after \d+\.\d{3} s")
        self.assertEqual(second[-1], "==== run ended: exit status 1; the console's last line: "
                         + failure)
        self.assertEqual(box.stat(LOG), ("root", "halvern", "640"))

    def test_a_failed_initdb_leaves_its_own_message(self):
        box = self.box
        box.run(["useradd", "-m", "halvern"])
        # A directory of an earlier run of this installer's, and a server whose initdb
        # fails on its own (the archive's installer script leaves a real bin directory
        # alone), saying why.
        box.sh(f"mkdir -p {INSTALL_DIR} && : > {LOG} && chmod 600 {LOG}\n"
               "install -d -m 755 /usr/pgsql-16/bin")
        box.run(["sh", "-c", "cat > /usr/pgsql-16/bin/initdb; chmod 755 /usr/pgsql-16/bin/initdb"],
                input="#!/bin/sh\necho 'initdb: error: could not create directory "
                      f"\"{INSTALL_DIR}/pgData/global\": No space left on device' >&2\nexit 1\n")
        zip_in = box.put(harness.sample_archive())
        con = self.run_installer(zip_in, new_account=False)
        self.assertEqual(con.wait(timeout=300), 1)
        failure = last_console_line(con.output)
        self.assertTrue(failure.startswith("[error]: "), failure)
        lines = unstamped(box.read(LOG))
        initdb = r"child \[sudo -u postgres /usr/pgsql-16/bin/initdb -D " + \
            re.escape(INSTALL_DIR) + r"/pgData\] through sudo: exit status 1 after .*"
        self.assert_child(lines, initdb)
        self.assertIn(f'| initdb: error: could not create directory "{INSTALL_DIR}/pgData/'
                      'global": No space left on device', lines)
        self.assert_child(lines, r"step database: failed: " + re.escape(failure) + " after .*")
        self.assertEqual(lines[-1], "==== run ended: exit status 1; the console's last line: "
                         + failure)
        # A file the run found too open is narrowed to the log's own modes.
        self.assertEqual(box.stat(LOG), ("root", "halvern", "640"))

    def test_an_answer_out_of_place_is_never_logged(self):
        """A script pipes the password although the account exists: the line meant for the
        password prompt lands at the archive path's question. The console shows it, as it
        shows any path it cannot find; the log never does."""
        box = self.box
        box.run(["useradd", "-m", "halvern"])
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        res = box.run([prog, "-zip", "/opt/share/none.zip"],
                      input=f"Y\nY\n{INSTALL_DIR}\n{ASTRAY_PASSWORD}\n",
                      cwd=box.share_in, check=False)
        self.assertEqual(res.returncode, 1, res.stdout)
        self.assertIn(f"[{ASTRAY_PASSWORD}] does not exist", res.stdout)
        log = box.read(LOG)
        self.assertNotIn(ASTRAY_PASSWORD, log)
        lines = unstamped(log)
        self.assert_child(lines, r"step archive path: failed: no archive at the path given nor "
                                 r"at the one answered at the prompt \(the answer is not "
                                 r"logged\) after .*")
        self.assertEqual(lines[-1], "==== run ended: exit status 1; the console's last line: "
                         "(holds an answer as typed, not logged)")


if __name__ == "__main__":
    harness.main()

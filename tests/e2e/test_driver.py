"""The driver and the service account, with the real installer, sudo and accounts.

Each run answers the consent, the agreement and the install path, then meets the account
step. The product archive is deliberately absent: the run then stops at the archive path's
second chance with exit status 1, which both proves that the account step let it through
and keeps these cases independent of the later steps.
"""

import ctypes
import os
import re

import harness
from harness import (AGREEMENT_PROMPT, CONSENT_PROMPT, INSTALL_PATH_PROMPT, ZIP_PATH_PROMPT,
                     password_prompt)

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "permission")

INSTALL_DIR = "/opt/halvern"
MISSING_ZIP = "/opt/share/no-such-archive.zip"
# A blank and a colon must reach chpasswd unchanged.
PASSWORD = "Tz9 q:w-Halv"
STEP_FAILED = ("Alter priviledge to Halvern user failed: failed to create Halvern user: "
               "failed to set password for [Halvern]\n\n")


def crypt(password, setting):
    """The system's own password hashing (libcrypt, yescrypt included), with the method
    and salt taken from a stored hash."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    out = lib.crypt(password.encode(), setting.encode())
    return out.decode() if out else None


def zip_path_failure(path):
    return f"Failed to get valid ZIP path:  .zip file [{path}] does not exist: "


def execs(trace):
    """The argument lists of the programs started, from strace's execve lines (a failed
    look-up along PATH, "= -1", is not a start)."""
    calls = []
    for line in trace.splitlines():
        m = re.search(r'execve\("[^"]*", \[((?:"(?:[^"\\]|\\.)*"(?:, )?)*)\]', line)
        if m and not re.search(r"= -1 \w+", line):
            calls.append([bytes(a, "utf-8").decode("unicode_escape")
                          for a in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))])
    return calls


class ServiceAccountTest(harness.SandboxTestCase):
    def start(self, strace=True):
        """Starts the installer and answers the three questions before the account step.
        Returns the console, positioned just after the typed install path."""
        con = self.box.installer(strace="trace.txt" if strace else None)
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.expect(INSTALL_DIR + "\n")  # the echo of the typed line
        return con

    def finish_at_zip_path(self, con):
        """The archive is missing: at its second chance (the prompt has just been seen)
        another missing path, then the step's error. Returns what the console showed from
        the zip prompt on."""
        con.send(MISSING_ZIP)
        self.assertEqual(con.wait(), 1)
        tail = con.output[con.output.rindex(ZIP_PATH_PROMPT):]
        self.assertTrue(tail.startswith(ZIP_PATH_PROMPT + MISSING_ZIP + "\n" +
                                        zip_path_failure(MISSING_ZIP)), tail)
        self.assertTrue(tail.endswith("\n"), tail)
        return tail

    def shadow_hash(self, user="halvern"):
        for line in self.box.read("/etc/shadow").splitlines():
            fields = line.split(":")
            if fields[0] == user:
                return fields[1]
        return None

    def trace(self):
        with open(os.path.join(self.box.share, "trace.txt"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def assert_secret_kept(self, con, *passwords):
        trace = self.trace()
        # The trace is real: it holds the password-setting program's start.
        self.assertRegex(trace, r'execve\("/usr/bin/sudo", \[[^]]*"chpasswd"')
        for pw in passwords:
            self.assertNotIn(pw, con.output)
            self.assertNotIn(pw, trace)

    def test_missing_account_is_created_with_the_typed_password(self):
        con = self.start()
        con.answer(password_prompt(1), PASSWORD)
        # Nothing between the prompt and the zip question but the line break after the
        # (unechoed) password and the success line; the install directory is created.
        self.assertEqual(con.expect(ZIP_PATH_PROMPT),
                         "\ncreate Halvern user successfully!\n" + ZIP_PATH_PROMPT)
        self.finish_at_zip_path(con)

        stored = self.shadow_hash()
        self.assertTrue(stored and stored.startswith("$"), stored)
        self.assertEqual(crypt(PASSWORD, stored), stored)
        self.assertNotEqual(crypt(PASSWORD + " ", stored), stored)
        self.assertEqual(self.box.run(["id", "-gn", "halvern"]).stdout, "halvern\n")
        # The home is the account's alone.
        self.assertEqual(self.box.stat("/home/halvern"), ("halvern", "halvern", "700"))
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(self.box.stat(INSTALL_DIR)[2], f"{0o777 & ~umask:o}")
        self.assert_secret_kept(con, PASSWORD)
        # The account is made through sudo, and the existence test runs id directly.
        calls = execs(self.trace())
        self.assertIn(["sudo", "useradd", "-m", "halvern"], [c[:1] + c[-3:] for c in calls])
        self.assertIn(["id", "halvern"], calls)

    def test_password_typed_as_soon_as_the_prompt_shows_is_not_echoed(self):
        # Every terminal control call of the run is held back a moment, as on a busy
        # machine: echo must already be off when the prompt appears, or a password typed
        # at once would be shown.
        # Only the installer's own calls (no -f): its children are not slowed down.
        box = self.box
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        con = box.console(["strace", "-qq", "-o", f"{box.share_in}/trace.txt", "-e",
                           "trace=ioctl", "-e", "inject=ioctl:delay_enter=300000", prog],
                          cwd=box.share_in)
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.answer(password_prompt(1), PASSWORD)
        self.assertEqual(con.expect(ZIP_PATH_PROMPT, timeout=120),
                         "\ncreate Halvern user successfully!\n" + ZIP_PATH_PROMPT)
        self.finish_at_zip_path(con)
        self.assertNotIn(PASSWORD, con.output)
        self.assertIn("(DELAYED)", self.trace())  # the hold-back did take place

    def test_existing_account_is_left_alone_but_owns_its_home(self):
        self.box.sh("useradd -m halvern; echo 'halvern:Before 1' | chpasswd\n"
                    "mkdir -p /home/halvern/sub; echo x > /home/halvern/sub/file\n"
                    "chown -R root:root /home/halvern; chmod 700 /home/halvern/sub\n"
                    "chmod 600 /home/halvern/sub/file")
        before = self.box.read("/etc/shadow")
        con = self.start(strace=False)
        # No password question and no message: straight on to the archive.
        self.assertEqual(con.expect(ZIP_PATH_PROMPT), ZIP_PATH_PROMPT)
        self.finish_at_zip_path(con)
        self.assertEqual(self.box.read("/etc/shadow"), before)
        for path in ("/home/halvern", "/home/halvern/sub", "/home/halvern/sub/file"):
            self.assertEqual(self.box.stat(path), ("halvern", "halvern", "700"), path)

    def test_existing_account_without_home_stops_at_the_owner_change(self):
        self.box.run(["useradd", "halvern"])
        self.assertFalse(self.box.exists("/home/halvern"))
        con = self.start(strace=False)
        self.assertEqual(con.wait(), 1)
        out = con.output
        self.assertEqual(out[out.index(INSTALL_DIR + "\n") + len(INSTALL_DIR) + 1:],
                         "Alter priviledge to Halvern user failed: chown failed: exit status 1\n")
        self.assertFalse(self.box.exists("/home/halvern"))
        self.assertFalse(self.box.exists(INSTALL_DIR))

    def test_password_read_as_a_line_when_input_is_not_a_terminal(self):
        box = self.box
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        res = box.run([prog], input=f"Y\ny\n{INSTALL_DIR}\n{PASSWORD}\n{MISSING_ZIP}\n",
                      cwd=box.share_in, check=False)
        self.assertEqual(res.returncode, 1, res.stdout)
        self.assertIn(password_prompt(1) + "\ncreate Halvern user successfully!\n" +
                      ZIP_PATH_PROMPT + zip_path_failure(MISSING_ZIP), res.stdout)
        stored = self.shadow_hash()
        self.assertEqual(crypt(PASSWORD, stored), stored)
        # Piped in, the password reached chpasswd alone: the install log names its run only.
        log = box.read(f"{INSTALL_DIR}/{harness.INSTALL_LOG}")
        self.assertIn("child [sudo chpasswd] through sudo, standard input given (not logged): "
                      "exit status 0 after ", log)
        self.assertNotIn(PASSWORD, log)

    # Failed attempts: (program sudo refuses, the passwords typed, what the console shows
    # after the install path, whether the account exists afterwards).
    def run_failing(self, refused, typed, expected, account_after):
        box = self.box
        if refused:
            box.sh(f"echo 'root ALL=(ALL:ALL) !/usr/sbin/{refused}' > /etc/sudoers.d/zz-e2e\n"
                   "chmod 440 /etc/sudoers.d/zz-e2e")
            self.assertNotEqual(box.run(["sudo", "-n", refused, "--help"], check=False)
                                .returncode, 0)
        con = self.start()
        for attempt, pw in enumerate(typed, 1):
            con.answer(password_prompt(attempt), pw)
        self.assertEqual(con.wait(), 1)
        out = con.output
        self.assertEqual(out[out.index(INSTALL_DIR + "\n") + len(INSTALL_DIR) + 1:], expected)
        self.assertEqual(box.run(["id", "halvern"], check=False).returncode == 0, account_after)
        # The run ended before the install directory.
        self.assertFalse(box.exists(INSTALL_DIR))
        return con

    def test_useradd_refused_three_times(self):
        typed = ["first pw:1", "second pw:2", "third pw:3"]
        con = self.run_failing("useradd", typed,
                               "".join(password_prompt(i) + "\n" for i in (1, 2, 3)) +
                               STEP_FAILED, account_after=False)
        self.assertFalse(self.box.exists("/home/halvern"))
        self.assertEqual(con.output.count("Please enter password"), 3)
        # The password-setting program never ran, so there is no trace of it to check;
        # the secrets must still be nowhere.
        trace = self.trace()
        for pw in typed:
            self.assertNotIn(pw, con.output)
            self.assertNotIn(pw, trace)

    def test_chpasswd_refused_three_times(self):
        typed = ["first pw:1", "second pw:2", "third pw:3"]
        failed = "setting password failed exit status 1 \n"
        con = self.run_failing("chpasswd", typed,
                               "".join(password_prompt(i) + "\n" + failed for i in (1, 2, 3)) +
                               STEP_FAILED, account_after=True)
        # The account made in the first attempt stays, without a usable password, and its
        # home directory is not handed over.
        self.assertIn(self.shadow_hash(), ("!", "!!", "*"))
        self.assertEqual(self.box.stat("/home/halvern")[:2], ("halvern", "halvern"))
        self.assertNotEqual(self.box.stat("/home/halvern")[2], "777")
        self.assert_secret_kept(con, *typed)
        # Later attempts skip the account creation once the account exists.
        useradds = [c for c in execs(self.trace()) if c[:1] == ["sudo"] and "useradd" in c]
        self.assertEqual(len(useradds), 1, useradds)

    def test_empty_passwords_create_nothing(self):
        self.run_failing(None, ["", "", ""],
                         "".join(password_prompt(i) + "\n" for i in (1, 2, 3)) + STEP_FAILED,
                         account_after=False)
        self.assertNotRegex(self.trace(), r'"(useradd|chpasswd)"')


if __name__ == "__main__":
    harness.main()

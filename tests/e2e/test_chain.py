"""What another local account can do when it owns or may write a directory above a path root
uses: the install directory, the archive, the web installer's temporary directory. Such an
account can exchange the whole install directory for its own between root's check of a
file and root's use of it; so such a path is refused before anything changes.
"""

import harness

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "base", "zip", "permission", "halvernInstaller")

ALICE = "alice"
ALICE_HOME = "/home/alice"
RAN_AS_ROOT = "/run/alice-script-ran"

# Runs as alice: makes a tree of her own with the archive's installer script in it, waits for
# root's extraction to make that script runnable in the install directory below her home, and
# exchanges the two directories at once (renameat2 RENAME_EXCHANGE). A root that reached the
# script by name again would run hers.
EXCHANGER = ("import ctypes, os, sys, time\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "real, mine = sys.argv[1], sys.argv[2]\n"
             "script = 'Postgre/debian/12/rpm/Postgre_Installer.sh'\n"
             "os.makedirs(os.path.join(mine, os.path.dirname(script)), exist_ok=True)\n"
             "with open(os.path.join(mine, script), 'w') as f:\n"
             "    f.write('#!/bin/sh\\nid -u > " + RAN_AS_ROOT + "\\n')\n"
             "os.chmod(os.path.join(mine, script), 0o755)\n"
             "os.chmod(mine, 0o755)\n"
             "open(mine + '.ready', 'w').close()\n"
             "target = os.path.join(real, script)\n"
             "while True:\n"
             "    try:\n"
             "        if os.stat(target).st_mode & 0o100:\n"
             "            libc.renameat2(-100, real.encode(), -100, mine.encode(), 2)\n"
             "            break\n"
             "    except OSError:\n"
             "        pass\n"
             "    time.sleep(0.001)\n")


class ChainTest(harness.SandboxTestCase):
    def nothing_changed(self, install_dir):
        box = self.box
        self.assertNotEqual(box.run(["id", "halvern"], check=False).returncode, 0,
                            "the service account was made")
        self.assertFalse(box.exists(install_dir), install_dir)
        self.assertFalse(box.exists(RAN_AS_ROOT))
        self.assertFalse(box.exists("/usr/lib/systemd/system/postgresql-16.service"))

    def test_an_install_directory_below_another_accounts_directory_is_refused(self):
        box = self.box
        box.run(["useradd", "-m", ALICE])
        box.run(["chmod", "755", ALICE_HOME])
        uid = box.run(["id", "-u", ALICE]).stdout.strip()
        install_dir = f"{ALICE_HOME}/halvern"
        box.run(["systemd-run", "--unit=exchanger", f"--uid={ALICE}", "python3", "-c", EXCHANGER,
                 install_dir, f"{ALICE_HOME}/mine"])
        box.run(["sh", "-c", f"for i in $(seq 100); do test -e {ALICE_HOME}/mine.ready && exit 0;"
                 " sleep 0.1; done; exit 1"])
        zip_in = box.put(harness.sample_archive())
        con = box.answered_installer(["-zip", zip_in], install_dir)
        self.assertEqual(con.wait(timeout=300), 1, con.output[-1500:])
        self.assertIn(f"init file path error : {install_dir}: the directory {ALICE_HOME} on its "
                      f"way is owned by another user (uid {uid}, mode 0755); root uses nothing "
                      "below a directory that another account can change\n", con.output)
        self.nothing_changed(install_dir)
        # The exchange never came: nothing was extracted for it to wait on.
        self.assertEqual(box.run(["systemctl", "is-active", "exchanger"], check=False).stdout,
                         "active\n")
        box.run(["systemctl", "stop", "exchanger"])

    def test_an_archive_or_temporary_directory_another_account_controls_is_refused(self):
        box = self.box
        box.run(["useradd", "-m", ALICE])
        box.run(["chmod", "755", ALICE_HOME])
        uid = box.run(["id", "-u", ALICE]).stdout.strip()
        archive = harness.sample_archive()
        zip_in = box.put(archive)
        box.run(["cp", zip_in, f"{ALICE_HOME}/in-her-home.zip"])
        box.run(["install", "-o", ALICE, "-m", "644", zip_in, "/opt/hers.zip"])
        box.run(["install", "-m", "664", zip_in, "/opt/group-writable.zip"])
        box.run(["mkfifo", "-m", "600", "/opt/fifo.zip"])
        above = ("the directory /home/alice on its way is owned by another user "
                 f"(uid {uid}, mode 0755); root uses nothing below a directory that another "
                 "account can change")
        cases = [
            (["-zip", f"{ALICE_HOME}/in-her-home.zip"],
             f"Failed to get valid ZIP path: {ALICE_HOME}/in-her-home.zip: {above}"),
            (["-zip", "/opt/hers.zip"],
             f"Failed to get valid ZIP path: /opt/hers.zip: /opt/hers.zip is owned by another "
             f"user (uid {uid}, mode 0644); root uses no file that another account owns"),
            (["-zip", "/opt/group-writable.zip"],
             "Failed to get valid ZIP path: /opt/group-writable.zip: /opt/group-writable.zip is "
             "writable by other users (mode 0664); what another account can change is not "
             "trusted"),
            # A FIFO is judged by what it is, never opened: the run does not hang on it.
            (["-zip", "/opt/fifo.zip"],
             "Failed to get valid ZIP path: /opt/fifo.zip: /opt/fifo.zip is not a regular file "
             "(a FIFO); only regular files and directories are trusted"),
            (["-zip", zip_in, "-agent", "-tmp", f"{ALICE_HOME}/tmp"],
             f"tmp file path error : {ALICE_HOME}/tmp: {above}"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                con = box.answered_installer(args, "/opt/halvern")
                self.assertEqual(con.wait(timeout=60), 1, con.output[-1500:])
                self.assertIn(message + "\n", con.output)
                self.nothing_changed("/opt/halvern")


if __name__ == "__main__":
    harness.main()

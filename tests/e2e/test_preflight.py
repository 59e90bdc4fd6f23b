"""Faults that can be known before anything changes: each stops the run before its first
change (no account, no home, no tree, no database packages or unit, nothing running), with
the message the step that would have met it gives; -check lists each without changing
anything. And a run over an existing data directory leaves the running database alone.
"""

import hashlib
import zipfile

import harness

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "postgre", "halvernInstaller")

INSTALL_DIR = "/opt/halvern"
ACCOUNT_PASSWORD = "Preflight-e2e pw:9"
URL_LINE = "HalvernInstaller URL: http://"
UNIT = "/usr/lib/systemd/system/postgresql-16.service"
UBUNTU = ('NAME="Ubuntu"\nVERSION="22.04.4 LTS (Jammy Jellyfish)"\nID=ubuntu\nID_LIKE=debian\n'
          'VERSION_ID="22.04"\nPRETTY_NAME="Ubuntu 22.04.4 LTS"\n')


class PreflightTest(harness.SandboxTestCase):
    def nothing_changed(self, install_dir, tree_before=None):
        box = self.box
        self.assertNotEqual(box.run(["id", "halvern"], check=False).returncode, 0)
        self.assertFalse(box.exists("/home/halvern"))
        self.assertFalse(box.exists(UNIT))
        self.assertFalse(box.exists("/usr/pgsql-16"))
        self.assertEqual(box.run(["pgrep", "-f", "PlinovaInstaller"], check=False).stdout, "")
        if tree_before is None:
            self.assertFalse(box.exists(install_dir), install_dir)
        else:
            self.assertEqual(self.tree(install_dir), tree_before)

    def tree(self, top):
        """Everything below `top` but the installer's own log, which a refused run appends
        to as every run does."""
        return self.box.run(["find", top, "!", "-name", harness.INSTALL_LOG, "-printf",
                             "%p %u %m %s\n"]).stdout

    def run_both(self, args, install_dir, message, check_line, tree_before=None):
        """The run stops with `message` before any change; -check lists `check_line`."""
        box = self.box
        con = box.answered_installer(args, install_dir)
        self.assertEqual(con.wait(timeout=120), 1, con.output[-1500:])
        self.assertIn(message, con.output)
        self.nothing_changed(install_dir, tree_before)
        con = box.answered_installer(["-check"] + args, install_dir)
        self.assertEqual(con.wait(timeout=120), 1, con.output[-1500:])
        self.assertIn(check_line, con.output)
        self.assertIn("check install directory: ", con.output)
        self.nothing_changed(install_dir, tree_before)

    def test_each_fault_known_in_advance_stops_the_run_before_any_change(self):
        box = self.box
        os_part = "/opt/halvern/Postgre/"
        cases = [
            ("no database files", dict(drop=("Postgre/",)),
             "[error]: failed to start PostgreSQL service: RPM installation failed: script file "
             f"not found: {os_part}",
             "check database: failed: failed to start PostgreSQL service: RPM installation "
             f"failed: script file not found: {os_part}"),
            ("no Java runtime", dict(drop=("java/",)),
             "could not find java path in /opt/halvern/java\n",
             "check web installer files: failed: could not find java path in /opt/halvern/java\n"),
            ("no web installer", dict(drop=("webInstaller/",)),
             "/opt/halvern/webInstaller could not find PlinovaInstaller-xxx.jar \n",
             "check web installer files: failed: /opt/halvern/webInstaller could not find "
             "PlinovaInstaller-xxx.jar \n"),
        ]
        for name, variant, message, check_line in cases:
            with self.subTest(name):
                zip_in = harness.variant_archive(box, **variant)
                self.run_both(["-zip", zip_in], INSTALL_DIR, message, check_line)

        zip_in = box.put(harness.sample_archive())
        # A file system too small for what the archive declares, and one mounted noexec.
        box.run(["mkdir", "-p", "/opt/small", "/opt/noexec", "/opt/few"])
        box.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/opt/small"])
        box.run(["mount", "-t", "tmpfs", "-o", "size=256m,nr_inodes=200", "tmpfs", "/opt/few"])
        box.run(["mount", "-t", "tmpfs", "-o", "noexec", "tmpfs", "/opt/noexec"])
        self.run_both(["-zip", zip_in], "/opt/small/halvern",
                      "transfer file faild, please check related file has been closed : the "
                      "archive needs ", "check free space: failed: the archive needs ")
        # Room for every byte, but not for every entry.
        self.run_both(["-zip", zip_in], "/opt/few/halvern",
                      "transfer file faild, please check related file has been closed : the "
                      "archive needs ", " inodes but /opt/few/halvern has ")
        noexec = ("/opt/noexec/halvern is on the file system mounted at /opt/noexec with the "
                  "option noexec; the archive's installer script and the Java runtime must run "
                  "from there\n")
        self.run_both(["-zip", zip_in], "/opt/noexec/halvern", "init file path error : " + noexec,
                      "check file system: failed: " + noexec)

        # A data directory there already: the run would end at initdb, after the archive's
        # installer script had replaced the packages and the unit of what runs from it.
        box.run(["mkdir", "-p", f"{INSTALL_DIR}/pgData"])
        box.run(["touch", f"{INSTALL_DIR}/halvern-installer.log"])
        before = self.tree(INSTALL_DIR)
        self.run_both(["-zip", zip_in], INSTALL_DIR,
                      "[error]: failed to start PostgreSQL service: failed to init database\n",
                      "check database: failed: failed to start PostgreSQL service: failed to "
                      "init database\n", tree_before=before)
        box.run(["rm", "-rf", INSTALL_DIR])

        # The healthy host passes every check, and -check changes nothing there either.
        con = box.answered_installer(["-check", "-zip", zip_in], INSTALL_DIR)
        self.assertEqual(con.wait(timeout=120), 0, con.output[-1500:])
        for check in ("install directory", "working directory", "file system", "archive path",
                      "archive", "install directory contents", "free space", "database",
                      "web installer files"):
            self.assertIn(f"check {check}: ok\n", con.output)
        self.assertNotIn(": failed: ", con.output)
        self.nothing_changed(INSTALL_DIR)

        # Last, as it stays: a distribution the database step does not serve.
        box.bind_os_release(UBUNTU)
        self.run_both(["-zip", zip_in], INSTALL_DIR,
                      "[error]: failed to start PostgreSQL service: RPM installation failed:"
                      "/opt/halvern/Postgre/ubuntu\n",
                      "check database: failed: failed to start PostgreSQL service: RPM "
                      "installation failed:/opt/halvern/Postgre/ubuntu\n")

    def test_a_run_over_an_existing_cluster_leaves_the_running_database_alone(self):
        box = self.box
        # A first run gets through the database step, then its web installer cannot start.
        broken = harness.variant_archive(box, replace=harness.BROKEN_RUNTIME)
        con = box.answered_installer(["-zip", broken], INSTALL_DIR, ACCOUNT_PASSWORD)
        self.assertEqual(con.wait(timeout=400), 1, con.output[-1500:])
        self.assertIn("has been registered and started", con.output)
        self.assertEqual(box.run(["systemctl", "is-active", "postgresql-16"]).stdout, "active\n")
        unit = hashlib.sha256(box.read(UNIT).encode()).hexdigest()

        # The run again stops before the archive's installer script could replace the unit.
        zip_in = box.put(harness.sample_archive())
        con = box.answered_installer(["-zip", zip_in], INSTALL_DIR)
        self.assertEqual(con.wait(timeout=120), 1, con.output[-1500:])
        self.assertIn("[error]: failed to start PostgreSQL service: failed to init database\n",
                      con.output)
        self.assertNotIn("rpm installer successfully!", con.output)
        self.assertEqual(hashlib.sha256(box.read(UNIT).encode()).hexdigest(), unit)
        # What a reboot does: the database comes back.
        box.run(["systemctl", "daemon-reload"])
        box.run(["systemctl", "restart", "postgresql-16"])
        self.assertEqual(box.run(["systemctl", "is-active", "postgresql-16"]).stdout, "active\n")

    def test_a_rerun_over_its_own_tree_needs_only_what_it_adds(self):
        box = self.box
        # Room for the tree once, not twice (the sample unpacks to about 43 MiB), and for its
        # largest files written beside themselves, as many as the extraction writes at once.
        box.run(["mkdir", "-p", "/opt/once"])
        box.run(["mount", "-t", "tmpfs", "-o", "size=80m,mode=755", "tmpfs", "/opt/once"])
        install_dir = "/opt/once/halvern"
        # A first run extracts it all, then its web installer cannot start: the tree stays
        # the installer's, for a run again.
        broken = harness.variant_archive(box, replace=harness.BROKEN_RUNTIME)
        con = box.answered_installer(["-agent", "-zip", broken], install_dir, ACCOUNT_PASSWORD)
        self.assertEqual(con.wait(timeout=300), 1, con.output[-1500:])
        self.assertIn(f"unzip file from {broken} to {install_dir} successfully", con.output)
        free = int(box.run(["stat", "-f", "-c", "%a*%S", "/opt/once"]).stdout.split("*")[0]) * \
            int(box.run(["stat", "-f", "-c", "%S", "/opt/once"]).stdout)
        with zipfile.ZipFile(harness.sample_archive()) as z:
            whole = sum(i.file_size for i in z.infolist() if not i.is_dir())
        self.assertLess(free, whole, "the file system would hold the tree twice")
        con = box.answered_installer(["-check", "-agent", "-zip", broken], install_dir)
        self.assertEqual(con.wait(timeout=120), 0, con.output[-1500:])
        self.assertIn("check free space: ok\n", con.output)


if __name__ == "__main__":
    harness.main()

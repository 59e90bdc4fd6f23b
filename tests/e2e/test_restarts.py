"""The database must start again after the run, whatever the run met: a web installer
that cannot start, an install directory with a blank in it, a cluster with SSL on and its
private key. PostgreSQL checks its data directory only when it starts, so every case ends
by restarting the unit and logging in with a password from the partner namespace.
"""

import subprocess
import tempfile

import harness
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT, RULE, password_prompt
from harness import PROBE_PASSWORD as ROLE_PASSWORD
from harness import PROBE_ROLE as ROLE

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "postgre", "halvernInstaller")

ACCOUNT_PASSWORD = "Restart pw:3"
UNIT = "postgresql-16"
UNIT_FILE = "/usr/lib/systemd/system/postgresql-16.service"
JAR = "PlinovaInstaller-1.0.0.jar"
STARTED = "PostgreSQL service 'postgresql-16' has been registered and started on 5432 successfully!\n"


def roots(install_dir):
    """What a run leaves behind: the account's home, the install tree (runtime and data
    directory included), the database's programs and its unit."""
    return ["/home/halvern", install_dir, "/usr/pgsql-16", UNIT_FILE]


class RestartTest(harness.SandboxTestCase):
    def run_installer(self, zip_in, install_dir):
        con = self.box.installer(["-zip", zip_in, "-unzip", install_dir])
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(password_prompt(1), ACCOUNT_PASSWORD)
        return con

    def login(self, port, sslmode="disable"):
        dsn = (f"host={self.box.address} port={port} user={ROLE} dbname=postgres "
               f"password={ROLE_PASSWORD} sslmode={sslmode} connect_timeout=5")
        return self.box.peer(["psql", dsn, "-XAtc",
                              "select current_user, inet_server_port(), "
                              "(select ssl from pg_stat_ssl where pid = pg_backend_pid())"],
                             check=False)

    def assert_restarts_and_serves(self, port, sslmode="disable", ssl="f"):
        """The unit restarts (the server checks its data directory anew) and a password
        login from the partner namespace works."""
        box = self.box
        restart = box.run(["systemctl", "restart", UNIT], check=False)
        journal = box.run(["journalctl", "-u", UNIT, "--no-pager", "-n", "20"], check=False)
        self.assertEqual(restart.returncode, 0, restart.stderr + journal.stdout)
        self.assertEqual(box.run(["systemctl", "is-active", UNIT], check=False).stdout,
                         "active\n", journal.stdout)
        ok = self.login(port, sslmode)
        self.assertEqual(ok.returncode, 0, ok.stderr + journal.stdout)
        self.assertEqual(ok.stdout, f"{ROLE}|{port}|{ssl}\n")

    def assert_data_directory_private(self, data_dir):
        """The cluster belongs to the database account, and no other account may change
        it; the server would refuse it otherwise ("has wrong ownership", "invalid
        permissions")."""
        box = self.box
        owner, group, mode = box.stat(data_dir)
        self.assertEqual((owner, group), ("postgres", "halvern"))
        self.assertIn(mode, ("700", "750"))
        # global/1260 is pg_authid, the password hashes.
        for name in ("pg_hba.conf", "global/1260", "postgresql.conf"):
            owner, _, mode = box.stat(f"{data_dir}/{name}")
            self.assertEqual(owner, "postgres", name)
            self.assertEqual(int(mode, 8) & 0o027, 0, f"{name} {mode}")

    def test_failed_web_installer_launch_leaves_a_startable_cluster(self):
        box = self.box
        install_dir = "/opt/halvern"
        data_dir = install_dir + "/pgData"
        zip_in = harness.variant_archive(box, replace=harness.BROKEN_RUNTIME)
        con = self.run_installer(zip_in, install_dir)
        con.expect(STARTED, timeout=300)
        con.expect("failed to start HalvernInstaller : failed to start PlinovaInstaller-",
                   timeout=120)
        self.assertEqual(con.wait(timeout=60), 1)

        # The tree was opened for the launch and closed again although it failed; it stays
        # root's, so that a second run can extract over it, in the service account's group,
        # so that the database account reaches its data below; and the data directory was
        # never handed to the service account.
        self.assertEqual(box.stat(install_dir), ("root", "halvern", "750"))
        self.assertEqual(box.stat(install_dir + "/java"), ("root", "halvern", "750"))
        self.assert_data_directory_private(data_dir)
        self.assertEqual(harness.writable_by_others(box, roots(install_dir)), [])
        self.assert_restarts_and_serves(5432)

    def test_install_directory_with_a_blank_completes_and_restarts(self):
        box = self.box
        install_dir = "/opt/hal vern"
        data_dir = install_dir + "/pgData"
        zip_in = box.put(harness.sample_archive())
        con = self.run_installer(zip_in, install_dir)
        con.expect(STARTED, timeout=300)
        con.expect(f"starting {JAR} at port 8092...\n", timeout=120)
        # While the web installer starts, the tree is still root's: root starts the
        # runtime and the JAR from it, so no other account may own any of it yet; nor is
        # the live cluster open: its password hashes and rules stay the server's.
        self.assert_data_directory_private(data_dir)
        self.assertEqual(box.stat(install_dir + "/webInstaller/" + JAR)[:2], ("root", "root"))
        self.assertEqual(harness.writable_by_others(box, roots(install_dir)), [])
        url = f"http://{box.address}:8092"
        con.expect(f"{RULE}HalvernInstaller URL: {url}\n{RULE}", timeout=120)
        self.assertEqual(con.wait(timeout=120), 0)

        # One quoted word in the unit, which systemd reads without a complaint, and the
        # server serves the directory with the blank.
        unit = box.read(UNIT_FILE)
        self.assertIn(f'\nEnvironment="PGDATA={data_dir}/"\n', unit)
        verify = box.run(["systemd-analyze", "verify", UNIT_FILE], check=False)
        self.assertNotIn("postgresql-16.service:", verify.stdout + verify.stderr)
        main_pid = box.run(["systemctl", "show", "-p", "MainPID", "--value", UNIT]).stdout.strip()
        cmdline = box.read(f"/proc/{main_pid}/cmdline").rstrip("\0").split("\0")
        self.assertEqual(cmdline[-2:], ["-D", data_dir + "/"])
        status = box.peer(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy",
                           "*", "--max-time", "10", url + "/"], check=False)
        self.assertEqual(status.stdout, "200")

        # What the whole run leaves behind: nothing that others may write.
        self.assertEqual(box.stat("/home/halvern"), ("halvern", "halvern", "700"))
        self.assertEqual(box.stat(install_dir), ("root", "halvern", "750"))
        self.assertEqual(box.stat(install_dir + "/java/jdk-17/bin/java"),
                         ("root", "halvern", "750"))
        self.assert_data_directory_private(data_dir)
        self.assertEqual(harness.writable_by_others(box, roots(install_dir)), [])
        self.assert_restarts_and_serves(5432)

    def test_cluster_with_ssl_keeps_its_private_key_private(self):
        box = self.box
        install_dir = "/opt/halvern"
        data_dir = install_dir + "/pgData"
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", f"{tmp}/server.key", "-out", f"{tmp}/server.crt",
                            "-subj", "/CN=halvern-e2e", "-days", "2"],
                           check=True, capture_output=True)
            with open(f"{tmp}/server.key", "rb") as f:
                key = f.read()
            with open(f"{tmp}/server.crt", "rb") as f:
                cert = f.read()
        zip_in = harness.variant_archive(
            box, edit={"data/postgresql.conf": lambda conf: conf + b"ssl = on\n"},
            add=[("data/server.key", key, 0o600), ("data/server.crt", cert, 0o644)])
        con = self.run_installer(zip_in, install_dir)
        con.expect(STARTED, timeout=300)
        self.assertEqual(con.wait(timeout=120), 0)

        self.assertEqual(box.stat(data_dir + "/server.key"), ("postgres", "halvern", "600"))
        self.assertEqual(box.stat(data_dir + "/server.crt")[:2], ("postgres", "halvern"))
        self.assert_restarts_and_serves(5432, sslmode="require", ssl="t")


if __name__ == "__main__":
    harness.main()

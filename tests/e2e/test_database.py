"""Database provisioning with the real installer: the sample archive's stand-in server
installed, its cluster moved into the install tree, the systemd unit pointed at it and
started, reachable from the partner namespace through the rule the installer adds.
"""

import re

import harness
from harness import PROBE_PASSWORD as ROLE_PASSWORD
from harness import PROBE_ROLE as ROLE

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "postgre", "command", "permission")

INSTALL_DIR = "/opt/halvern"
DATA_DIR = INSTALL_DIR + "/pgData"
ACCOUNT_PASSWORD = "Db-e2e pw:1"
UNIT_FILE = "/usr/lib/systemd/system/postgresql-16.service"
STARTED = "PostgreSQL service 'postgresql-16' has been registered and started on {} successfully!\n"
# The server's own sample line for the port, uncommented, as an archive may carry it.
SAMPLE_PORT_LINE = b"port = 5432\t\t\t\t# (change requires restart)\n"

# Something other than the database already listens on 5432, so the installer moves on.
BUSY_5432 = ("import socket, time\n"
             "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('0.0.0.0', 5432)); s.listen(8)\n"
             "while True: time.sleep(60)\n")


class DatabaseTest(harness.SandboxTestCase):
    # Directories the installer must open to the database account before initdb can
    # reach the data directory, in order: none when the install directory is made at
    # umask 022.
    OPENED_DIRS = ()

    def run_installer(self, zip_in, new_account):
        return self.box.answered_installer(["-zip", zip_in], INSTALL_DIR,
                                           ACCOUNT_PASSWORD if new_account else None)

    def login(self, port, password):
        dsn = (f"host={self.box.address} port={port} user={ROLE} dbname=postgres "
               f"password={password} sslmode=disable connect_timeout=5")
        return self.box.peer(["psql", dsn, "-XAtc", "select current_user, inet_server_port()"],
                             check=False)

    def restart_and_login(self, port):
        """The server checks its data directory only when it starts: restart the unit and
        log in again."""
        box = self.box
        restart = box.run(["systemctl", "restart", "postgresql-16"], check=False)
        journal = box.run(["journalctl", "-u", "postgresql-16", "--no-pager", "-n", "20"],
                          check=False).stdout
        self.assertEqual(restart.returncode, 0, restart.stderr + journal)
        ok = self.login(port, ROLE_PASSWORD)
        self.assertEqual(ok.returncode, 0, ok.stderr + journal)
        self.assertEqual(ok.stdout, f"{ROLE}|{port}\n")

    def test_provisions_a_running_service_and_a_second_run_leaves_it_alone(self):
        box = self.box
        box.run(["systemd-run", "--unit=busy5432", "python3", "-c", BUSY_5432])
        box.run(["sh", "-c", "for i in $(seq 50); do ss -ltnH | grep -q ':5432 ' && exit 0;"
                 " sleep 0.1; done; exit 1"])
        # 5432 is taken, and the archive's port line carries the server's own comment.
        zip_in = harness.variant_archive(box, edit={
            "data/postgresql.conf": lambda conf: conf.replace(b"\nport = 5432\n",
                                                              b"\n" + SAMPLE_PORT_LINE)})
        archive_conf = box.run(["unzip", "-p", zip_in, "*/data/postgresql.conf"]).stdout

        con = self.run_installer(zip_in, new_account=True)
        before = con.expect(STARTED.format(5433), timeout=300)
        self.assertIn("handlePostgres base path  " + INSTALL_DIR + "/Postgre/debian\n", before)
        self.assertRegex(before, "rpm installer successfully!\n" + "".join(
            rf"\S+ \S+ change permission: {re.escape(d)} \n" for d in self.OPENED_DIRS)
            + "init Postgres 16 database successfully!\n")
        self.assertIn("active (running)", before)
        # The installer script's own console lines come between the installer's.
        self.assertLess(before.index("handlePostgres base path"),
                        before.index("Postgre_Installer: PostgreSQL 16 (sample) is installed"))
        self.assertLess(before.index("Postgre_Installer: PostgreSQL 16 (sample) is installed"),
                        before.index("rpm installer successfully!"))
        con.wait(timeout=300)

        status = box.run(["systemctl", "status", "postgresql-16.service"], check=False)
        self.assertEqual(status.returncode, 0, status.stdout)
        self.assertIn("active (running)", status.stdout)
        self.assertEqual(box.run(["systemctl", "is-enabled", "postgresql-16"]).stdout,
                         "enabled\n")

        # The port line is rewritten with its comment; every other line stays as it was.
        conf = box.read(DATA_DIR + "/postgresql.conf")
        self.assertIn("\nport = 5432\t\t\t\t# (change requires restart)\n", archive_conf)
        self.assertEqual(conf, archive_conf.replace("\nport = 5432\t", "\nport = 5433\t"))
        rule = f"host    all             all             {box.address}/24       scram-sha-256"
        hba = box.read(DATA_DIR + "/pg_hba.conf").split("\n")
        self.assertEqual(hba.count(rule), 1)
        # Right after the first rule of the IPv4 section.
        self.assertEqual(hba[hba.index(rule) - 1].split()[:4],
                         ["host", "all", "all", "127.0.0.1/32"])
        # A plain path, written as it is; the unit is root's, as every installed unit.
        self.assertIn(f'\nEnvironment=PGDATA={DATA_DIR}/\n', box.read(UNIT_FILE))
        self.assertEqual(box.stat(UNIT_FILE), ("root", "root", "644"))
        self.assertEqual(box.stat(DATA_DIR), ("postgres", "halvern", "750"))
        self.assertEqual(box.run(["id", "-Gn", "postgres"]).stdout.split().count("halvern"), 1)
        self.assertFalse(box.exists(INSTALL_DIR + "/Postgre"))
        self.assertTrue(box.exists(INSTALL_DIR + "/install/Postgre_Installer.sh"))
        self.assertEqual(box.run(["readlink", "/usr/pgsql-16/bin"]).stdout,
                         "/usr/lib/postgresql/15/bin\n")
        # The server really serves the data directory named in the unit.
        main_pid = box.run(["systemctl", "show", "-p", "MainPID", "--value",
                            "postgresql-16"]).stdout.strip()
        cmdline = box.read(f"/proc/{main_pid}/cmdline").rstrip("\0").split("\0")
        self.assertEqual(cmdline[-2:], ["-D", DATA_DIR + "/"])

        # From the partner namespace, through the inserted rule.
        ok = self.login(5433, ROLE_PASSWORD)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(ok.stdout, f"{ROLE}|5433\n")
        wrong = self.login(5433, ROLE_PASSWORD + "x")
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn(f'password authentication failed for user "{ROLE}"', wrong.stderr)

        # A second run meets a tree the service account owns now (all but the install
        # directory itself, the runtime and the web installer, which stay root's): it is
        # refused at the extraction, naming the first path of the account's, before anything
        # is written or run; the
        # running database and its data directory stay as they are, and no directory
        # above it is opened to others.
        version = box.read(DATA_DIR + "/PG_VERSION")
        data_dir_before = box.stat(DATA_DIR)
        modes_above = [box.stat(d) for d in ("/opt", "/")]
        con = self.run_installer(zip_in, new_account=False)
        con.expect("transfer file faild, please check related file has been closed : ",
                   timeout=300)
        self.assertEqual(con.wait(timeout=60), 1)
        self.assertRegex(con.output, rf"{INSTALL_DIR}/\S+ is owned by another user")
        self.assertNotIn("handlePostgres", con.output)
        self.assertEqual([box.stat(d) for d in ("/opt", "/")], modes_above)
        self.assertEqual(box.read(DATA_DIR + "/PG_VERSION"), version)
        self.assertEqual(box.read(DATA_DIR + "/pg_hba.conf").split("\n").count(rule), 1)
        self.assertEqual(box.read(DATA_DIR + "/postgresql.conf"), conf)
        self.assertEqual(box.stat(DATA_DIR), data_dir_before)
        again = self.login(5433, ROLE_PASSWORD)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("active (running)",
                      box.run(["systemctl", "status", "postgresql-16.service"]).stdout)
        # As at the next boot: the server checks the directory again, and it serves.
        self.restart_and_login(5433)

    def test_ubuntu_is_refused_before_anything_is_installed(self):
        box = self.box
        box.sh("sed 's/^ID=.*/ID=ubuntu/' /usr/lib/os-release > /tmp/os-release\n"
               "rm -f /etc/os-release; mv /tmp/os-release /etc/os-release")
        zip_in = box.put(harness.sample_archive())
        # Refused before the first change: no password is asked for, no account made.
        con = self.run_installer(zip_in, new_account=False)
        root = INSTALL_DIR + "/Postgre/ubuntu"
        con.expect(f"[error]: failed to start PostgreSQL service: RPM installation "
                   f"failed:{root}\n", timeout=300)
        self.assertEqual(con.wait(timeout=60), 1)
        self.assertNotEqual(box.run(["id", "halvern"], check=False).returncode, 0)
        self.assertFalse(box.exists(INSTALL_DIR))
        self.assertFalse(box.exists("/usr/pgsql-16"))
        self.assertFalse(box.exists(DATA_DIR))
        self.assertFalse(box.exists(UNIT_FILE))


if __name__ == "__main__":
    harness.main()

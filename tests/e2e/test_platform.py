"""The installer on the servers it is made for: a RedHat-family system (its os-release,
homes made 0700, the archive's database subtree for its ID and version), and a kernel as
old as RedHat 7's 3.10, whose answer to every newer system call is ENOSYS.
"""

import os

import harness
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT, INSTALL_PATH_PROMPT, RULE, password_prompt
from harness import PROBE_PASSWORD as ROLE_PASSWORD
from harness import PROBE_ROLE as ROLE

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "postgre", "permission")

INSTALL_DIR = "/opt/halvern"
ACCOUNT_PASSWORD = "Rh-e2e pw:9"
STARTED = "PostgreSQL service 'postgresql-16' has been registered and started on {} successfully!\n"

# The os-release file of RedHat 9.4, shared with the unit tests of its parser.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "os-release",
                       "rhel-9.4")) as f:
    RHEL_9 = f.read()

# The system calls that kernels after 3.10 added (x86-64), with the version that added
# them. A 3.10 kernel answers each of them with ENOSYS.
NEWER_THAN_3_10 = [
    "sched_setattr", "sched_getattr",                                      # 3.14
    "renameat2",                                                           # 3.15
    "getrandom", "memfd_create", "kexec_file_load",                        # 3.17
    "bpf",                                                                 # 3.18
    "execveat",                                                            # 3.19
    "userfaultfd", "membarrier",                                           # 4.3
    "mlock2",                                                              # 4.4
    "copy_file_range",                                                     # 4.5
    "preadv2", "pwritev2",                                                 # 4.6
    "pkey_mprotect", "pkey_alloc", "pkey_free",                            # 4.9
    "statx",                                                               # 4.11
    "io_pgetevents", "rseq",                                               # 4.18
    "pidfd_send_signal", "io_uring_setup", "io_uring_enter",               # 5.1
    "io_uring_register",
    "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick",  # 5.2
    "pidfd_open", "clone3",                                                # 5.3
    "openat2", "pidfd_getfd",                                              # 5.6
    "faccessat2",                                                          # 5.8
    "process_madvise",                                                     # 5.10
    "epoll_pwait2",                                                        # 5.11
    "mount_setattr",                                                       # 5.12
    "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self",  # 5.13
    "memfd_secret", "quotactl_fd",                                         # 5.14
    "process_mrelease",                                                    # 5.15
    "futex_waitv",                                                         # 5.16
    "set_mempolicy_home_node",                                             # 5.17
]

# Listens on ::1 alone: only an IPv6 probe of "localhost" sees it.
LISTEN_ON_IPV6_LOOPBACK = (
    "import socket, time\n"
    "s = socket.socket(socket.AF_INET6)\n"
    "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('::1', 8092)); s.listen(8)\n"
    "while True: time.sleep(60)\n")


class PlatformTest(harness.SandboxTestCase):
    def old_kernel(self, argv, input=None, cwd=None):
        """Runs a program inside as a transient service whose newer system calls fail with
        ENOSYS; standard input, output and error are the caller's."""
        props = ["-p", "SystemCallFilter=~" + " ".join(NEWER_THAN_3_10),
                 "-p", "SystemCallErrorNumber=ENOSYS"]
        if cwd:
            props += [f"--working-directory={cwd}"]
        return self.box.run(["systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                             *props, *argv], input=input, check=False, timeout=300)

    def test_whole_run_on_a_rhel_9_server(self):
        box = self.box
        box.bind_os_release(RHEL_9)
        box.set_login_defs("HOME_MODE", "0700")
        self.assertIn('ID="rhel"', box.read("/usr/lib/os-release"))
        zip_in = box.put(harness.sample_archive_for("rhel", "9"), "HalvernInstaller_Linux.zip")

        con = box.installer(["-zip", zip_in])
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.answer(password_prompt(1), ACCOUNT_PASSWORD)
        before = con.expect(STARTED.format(5432), timeout=300)
        self.assertIn(f"handlePostgres base path  {INSTALL_DIR}/Postgre/rhel\n", before)
        self.assertIn("rpm installer successfully!\ninit Postgres 16 database successfully!\n",
                      before)
        url = f"http://{box.address}:8092"
        con.expect(f"{RULE}HalvernInstaller URL: {url}\n{RULE}", timeout=120)
        con.expect("Install version INFO ：\n", timeout=60)
        self.assertEqual(con.wait(timeout=60), 0)

        # The account was made as this system makes homes, and the database serves.
        self.assertEqual(box.run(["id", "-un", "halvern"]).stdout, "halvern\n")
        self.assertIn("active (running)",
                      box.run(["systemctl", "status", "postgresql-16.service"]).stdout)
        dsn = (f"host={box.address} port=5432 user={ROLE} dbname=postgres "
               f"password={ROLE_PASSWORD} sslmode=disable connect_timeout=5")
        login = box.peer(["psql", dsn, "-XAtc", "select current_user"], check=False)
        self.assertEqual((login.returncode, login.stdout), (0, f"{ROLE}\n"), login.stderr)
        self.assertEqual(box.peer(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   url + "/"]).stdout, "200")

    def test_extraction_and_port_probe_on_a_3_10_kernel(self):
        box = self.box
        # The filter is in force: a newer call fails with ENOSYS.
        probe = self.old_kernel(["python3", "-c", "import os; os.getrandom(1)"])
        self.assertNotEqual(probe.returncode, 0)
        self.assertIn("[Errno 38] Function not implemented", probe.stderr)

        box.run(["systemd-run", "--unit=ipv6-only-8092", "python3", "-c",
                 LISTEN_ON_IPV6_LOOPBACK])
        box.run(["sh", "-c", "for i in $(seq 50); do ss -ltnH | grep -q '\\[::1\\]:8092 ' &&"
                 " exit 0; sleep 0.1; done; exit 1"])
        installer = box.put(box.installer_path, "halvern-installer", 0o755)
        zip_in = box.put(harness.sample_archive())

        res = self.old_kernel([installer, "-agent", "-unzip", INSTALL_DIR, "-zip", zip_in],
                              input=f"Y\nY\n{ACCOUNT_PASSWORD}\n", cwd=box.share_in)
        out = res.stdout
        self.assertIn(f"unzip file from {zip_in} to {INSTALL_DIR} successfully！\n", out)
        self.assertEqual(box.read(INSTALL_DIR + "/docs/guide/zh-TW/安裝指南.txt"), "安裝指南。\n")
        self.assertEqual(box.run([INSTALL_DIR + "/bin/halvern-version"]).stdout,
                         "halvern sample 1.0\n")
        # Port 8092 is taken on ::1 only: the probe sees it, the launch moves on.
        self.assertNotIn("at port 8092...", out)
        self.assertIn("starting PlinovaInstaller-1.0.0.jar at port 8093...\n", out)
        self.assertIn(f"{RULE}HalvernInstaller URL: http://{box.address}:8093\n{RULE}", out)
        self.assertEqual(res.returncode, 0, out + res.stderr)


if __name__ == "__main__":
    harness.main()

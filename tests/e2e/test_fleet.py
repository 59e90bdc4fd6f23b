"""The Ansible role in deploy/ansible against a fleet of three real hosts.

Three sandboxes, each running its own sshd on its test address with a host key and an
authorized key made here; ansible-playbook runs in a controller namespace that reaches all
three (harness.Controller), over SSH, with the service account's password in an Ansible
Vault file, as an operator would run the example playbook.

Only the release build runs these cases: each installs three
hosts, which the sanitizer build would make too slow for its budget.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import PROBE_PASSWORD, PROBE_ROLE

ROLE_DIR = os.path.join(harness.SOURCE_DIR, "deploy", "ansible")
INSTALL_DIR = "/opt/halvern"
HOSTS = ("fleet-1", "fleet-2", "fleet-3")
# Something no program here would print by chance, with a blank and a colon.
ACCOUNT_PASSWORD = "Fleet vault:7Rq pw"
VAULT_PASSWORD = "vault-key-of-the-fleet-case"

BUSY_5432 = ("import socket, time\n"
             "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('0.0.0.0', 5432)); s.listen(8)\n"
             "while True: time.sleep(60)\n")

# The password as the account holds it: checked against /etc/shadow inside, the password
# on standard input.
CHECK_PASSWORD = ("import crypt, sys, warnings\n"
                  "warnings.simplefilter('ignore')\n"
                  "pw = sys.stdin.read()\n"
                  "hashed = next(l.split(':')[1] for l in open('/etc/shadow')"
                  " if l.startswith('halvern:'))\n"
                  "sys.exit(0 if crypt.crypt(pw, hashed) == hashed else 1)\n")

SSHD_CONFIG = """ListenAddress {address}
HostKey /opt/share/ssh_host_ed25519_key
AuthorizedKeysFile /opt/share/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM yes
PidFile none
Subsystem sftp /usr/lib/openssh/sftp-server
"""

SUMMARY = re.compile(r'"msg": "halvern: (\S+) (installed|already installed) in (\S+), '
                     r'web installer (\S+), (?:database port (\d+)|no database \(agent only\))"')
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)",
                   re.M)


@unittest.skipIf(os.environ.get("HALVERN_SANITIZE"), "release build only")
class FleetTest(unittest.TestCase):
    def setUp(self):
        self._t0 = time.monotonic()
        self.work = tempfile.mkdtemp(prefix="hve2e-fleet-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.boxes = []
        for _ in HOSTS:
            box = harness.Sandbox()
            box.__enter__()
            self.addCleanup(box.close)
            self.boxes.append(box)
        self.ctl = harness.Controller(self.boxes).__enter__()
        self.addCleanup(self.ctl.close)
        self.addCleanup(lambda: harness.log(
            f"{self.id()}: {time.monotonic() - self._t0:.1f} s with set-up and teardown"))
        self.outputs = []  # every play's output, searched for the password
        self._controller()
        for box in self.boxes:
            self._sshd(box)

    # -- set-up ----------------------------------------------------------------------

    def _controller(self):
        """The operator's side: a copy of deploy/ansible, a client key, known hosts, the
        vault, and the installer with the archive to hand out."""
        self.project = os.path.join(self.work, "ansible")
        shutil.copytree(ROLE_DIR, self.project)
        self.home = os.path.join(self.work, "home")
        self.log_path = os.path.join(self.work, "ansible.log")
        os.makedirs(self.home)
        self.key = os.path.join(self.work, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet-case",
                        "-f", self.key], check=True)
        self.known_hosts = os.path.join(self.work, "known_hosts")
        open(self.known_hosts, "w").close()
        self.vault_key = os.path.join(self.work, "vault-key")
        with open(self.vault_key, "w") as f:
            f.write(VAULT_PASSWORD + "\n")
        os.chmod(self.vault_key, 0o600)
        vault = os.path.join(self.project, "group_vars", "halvern", "vault.yml")
        os.makedirs(os.path.dirname(vault))
        with open(vault, "w") as f:
            f.write(f"halvern_installer_account_password: {json.dumps(ACCOUNT_PASSWORD)}\n")
        self.ansible(["ansible-vault", "encrypt", "--vault-password-file", self.vault_key,
                      vault])
        with open(vault) as f:
            self.assertTrue(f.read().startswith("$ANSIBLE_VAULT;"))
        self.installer = harness.default_installer()
        self.archive = harness.sample_archive()

    def _sshd(self, box):
        """sshd inside, on the box's test address only, with keys made here."""
        key = os.path.join(box.share, "ssh_host_ed25519_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        shutil.copy(self.key + ".pub", os.path.join(box.share, "authorized_keys"))
        with open(os.path.join(box.share, "sshd_config"), "w") as f:
            f.write(SSHD_CONFIG.format(address=box.address))
        with open(key + ".pub") as f, open(self.known_hosts, "a") as known:
            known.write(f"{box.address} {' '.join(f.read().split()[:2])}\n")
        # Should the host enable its own sshd, every container would start it at boot.
        box.run(["systemctl", "mask", "--now", "ssh.service", "ssh.socket"])
        box.run(["mkdir", "-p", "/run/sshd"])
        box.run(["/usr/sbin/sshd", "-t", "-f", "/opt/share/sshd_config"])
        box.run(["systemd-run", "--unit=fleet-sshd", "/usr/sbin/sshd", "-D", "-e", "-f",
                 "/opt/share/sshd_config"])
        box.run(["sh", "-c", f"for i in $(seq 50); do ss -ltnH | grep -q '{box.address}:22 '"
                 " && exit 0; sleep 0.1; done; exit 1"])

    def occupy_5432(self, box):
        box.run(["systemd-run", "--unit=busy5432", "python3", "-c", BUSY_5432])
        box.run(["sh", "-c", "for i in $(seq 50); do ss -ltnH | grep -q ':5432 ' && exit 0;"
                 " sleep 0.1; done; exit 1"])

    # -- the operator's commands ------------------------------------------------------

    def env(self):
        return {"PATH": harness.PATH, "HOME": self.home, "LANG": "C.UTF-8",
                "ANSIBLE_LOG_PATH": self.log_path, "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_SSH_CONTROL_PATH_DIR": os.path.join(self.work, "cp"),
                "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "tmp")}

    def ansible(self, argv, check=True, timeout=600):
        return self.ctl.run(argv, cwd=getattr(self, "project", None), env=self.env(),
                            check=check, timeout=timeout)

    def inventory(self, host_vars=None):
        """inventory.ini of the project copy: the three boxes, and per host name extra
        variables."""
        ssh_args = (f"-F /dev/null -o UserKnownHostsFile={self.known_hosts}"
                    " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes")
        group = {
            "ansible_user": "root",
            "ansible_ssh_private_key_file": self.key,
            "ansible_ssh_common_args": ssh_args,
            "ansible_python_interpreter": "/usr/bin/python3",
            "halvern_installer_dir": INSTALL_DIR,
            "halvern_installer_executable_src": self.installer,
            "halvern_installer_archive_src": self.archive,
        }
        hosts = {}
        for name, box in zip(HOSTS, self.boxes):
            hosts[name] = {"ansible_host": box.address, **(host_vars or {}).get(name, {})}
        # YAML is a superset of JSON: one file the operator's tools read as it is.
        with open(os.path.join(self.project, "inventory.yml"), "w") as f:
            json.dump({"halvern": {"hosts": hosts, "vars": group}}, f, indent=2)

    def play(self, *options, host_vars=None):
        """Runs the example playbook; returns (exit status, output)."""
        self.inventory(host_vars)
        t0 = time.monotonic()
        res = self.ansible(["ansible-playbook", "-i", "inventory.yml", "--vault-password-file",
                            self.vault_key, *options, "site.yml"], check=False)
        harness.log(f"play {' '.join(options)}: {time.monotonic() - t0:.1f} s,"
                    f" status {res.returncode}")
        self.outputs.append(res.stdout)
        return res.returncode, res.stdout

    # -- reading a play ---------------------------------------------------------------

    def recap(self, output):
        """{host: (ok, changed, unreachable, failed)} from the play recap."""
        tail = output[output.rindex("PLAY RECAP"):]
        return {m[0]: tuple(int(x) for x in m[1:]) for m in RECAP.findall(tail)}

    def summaries(self, output):
        """{host: (verb, install dir, web address, database port or None)} from the summary
        lines."""
        return {m[0]: (m[1], m[2], m[3], int(m[4]) if m[4] else None)
                for m in SUMMARY.findall(output)}

    def failure(self, output, host):
        """The message a failed host reported."""
        m = re.search(r"^fatal: \[" + re.escape(host) + r"\]: FAILED! => ", output, re.M)
        self.assertIsNotNone(m, f"no failure of {host}:\n{output[-6000:]}")
        return json.JSONDecoder().raw_decode(output, m.end())[0]["msg"]

    # -- what a host serves -----------------------------------------------------------

    def assert_serves(self, box, url, port):
        self.assert_web(url)
        dsn = (f"host={box.address} port={port} user={PROBE_ROLE} dbname=postgres "
               f"password={PROBE_PASSWORD} sslmode=disable connect_timeout=5")
        login = self.ctl.run(["psql", dsn, "-XAtc", "select current_user, inet_server_port()"],
                             check=False)
        self.assertEqual(login.stdout, f"{PROBE_ROLE}|{port}\n", login.stdout)
        self.assertEqual(box.run(["systemctl", "is-active", "postgresql-16"]).stdout, "active\n")
        self.assert_account_password(box)

    def assert_web(self, url):
        res = self.ctl.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy",
                            "*", "--max-time", "10", url], check=False)
        self.assertEqual(res.stdout, "200", f"{url}: {res.stdout}")

    def assert_account_password(self, box):
        self.assertEqual(box.run(["python3", "-c", CHECK_PASSWORD], input=ACCOUNT_PASSWORD,
                                 check=False).returncode, 0, "the account's password")

    def assert_password_nowhere(self):
        """Not in any play's output (the first at -vvv), the controller's log or any
        host's journal."""
        with open(self.log_path, encoding="utf-8") as f:
            logged = f.read()
        self.assertIn("PLAY RECAP", logged)  # the log is the one these plays wrote
        for i, text in enumerate(self.outputs + [logged]):
            self.assertNotIn(ACCOUNT_PASSWORD, text, f"play output {i + 1} or the log")
        for box in self.boxes:
            journal = box.run(["journalctl", "--no-pager", "-o", "verbose"], timeout=60).stdout
            # The journal is the one that saw the play (the role's modules log there).
            self.assertIn("Invoked with", journal)
            self.assertNotIn(ACCOUNT_PASSWORD, journal, box.name)

    # -- the cases --------------------------------------------------------------------

    def test_first_play_installs_every_host_and_a_second_changes_nothing(self):
        self.occupy_5432(self.boxes[2])

        status, first = self.play("-vvv")
        self.assertEqual(status, 0, first[-6000:])
        recap = self.recap(first)
        self.assertEqual(sorted(recap), list(HOSTS))
        for host in HOSTS:
            ok, changed, unreachable, failed = recap[host]
            self.assertEqual((unreachable, failed), (0, 0), host)
            self.assertGreater(changed, 0, host)
        summaries = self.summaries(first)
        ports = {HOSTS[0]: 5432, HOSTS[1]: 5432, HOSTS[2]: 5433}
        for host, box in zip(HOSTS, self.boxes):
            self.assertEqual(summaries.get(host), ("installed", INSTALL_DIR,
                                                   f"http://{box.address}:8092", ports[host]),
                             first[-6000:])
            self.assertEqual(json.loads(box.read("/etc/ansible/facts.d/halvern_installer.fact")),
                             {"install_dir": INSTALL_DIR, "web_url": f"http://{box.address}:8092",
                              "db_port": ports[host], "agent": False})
        for host, box in zip(HOSTS, self.boxes):
            self.assertEqual(box.read(f"{INSTALL_DIR}/pgData/postgresql.conf")
                             .count(f"\nport = {ports[host]}\n"), 1)
            self.assert_serves(box, summaries[host][2], ports[host])

        status, second = self.play()
        self.assertEqual(status, 0, second[-6000:])
        recap = self.recap(second)
        for host in HOSTS:
            self.assertEqual(recap[host][1:], (0, 0, 0), f"{host}: {recap[host]}")
        self.assertNotIn("Run the installer with its answers", second)
        for host, box in zip(HOSTS, self.boxes):
            self.assertEqual(self.summaries(second).get(host),
                             ("already installed", INSTALL_DIR, f"http://{box.address}:8092",
                              ports[host]))
        self.assertIn("Run the installer with its answers", first)
        self.assert_password_nowhere()

    def test_a_host_without_java_fails_alone_and_is_not_run_over_again(self):
        # The first host installs the agent only, with the options that go with it; the
        # product archive for the second lacks its Java runtime.
        agent = {"halvern_installer_agent": True, "halvern_installer_user": "halvern",
                 "halvern_installer_tmp": "/var/tmp"}
        no_java = os.path.join(self.work, "HalvernInstaller_Linux.zip")
        shutil.copy(self.archive, no_java)
        subprocess.run(["zip", "-q", "-d", no_java, "HalvernInstaller/java/*"], check=True)
        hosts = {HOSTS[0]: agent, HOSTS[1]: {"halvern_installer_archive_src": no_java}}

        status, output = self.play(host_vars=hosts)
        self.assertEqual(status, 2, output[-6000:])  # some host failed
        recap = self.recap(output)
        self.assertEqual(recap[HOSTS[1]][3], 1, output[-6000:])
        self.assertEqual(self.failure(output, HOSTS[1]),
                         f"could not find java path in {INSTALL_DIR}/java")
        summaries = self.summaries(output)
        self.assertNotIn(HOSTS[1], summaries)
        # The others went on, in parallel.
        first, third = self.boxes[0], self.boxes[2]
        self.assertEqual(recap[HOSTS[0]][3], 0)
        self.assertEqual(summaries[HOSTS[0]],
                         ("installed", INSTALL_DIR, f"http://{first.address}:8092", None))
        self.assert_web(summaries[HOSTS[0]][2])
        self.assert_account_password(first)
        app_log = [line.split("\t") for line in
                   first.read("/var/tmp/halvern-installer/app.log").splitlines()]
        self.assertEqual([r for r in app_log if r[0] == "args"],
                         [["args", "-port", "8092", "-user", "halvern", "-sqlpath",
                           "/usr/bin/psql", "-liteagent"]])
        self.assertEqual([r for r in app_log if r[0] == "jvm"],
                         [["jvm", "-Djava.io.tmpdir=/var/tmp"]])
        self.assertFalse(first.exists(f"{INSTALL_DIR}/pgData"))
        self.assertEqual(json.loads(first.read("/etc/ansible/facts.d/halvern_installer.fact")),
                         {"install_dir": INSTALL_DIR, "web_url": f"http://{first.address}:8092",
                          "db_port": None, "agent": True})
        self.assertEqual(recap[HOSTS[2]][3], 0)
        self.assertEqual(summaries[HOSTS[2]],
                         ("installed", INSTALL_DIR, f"http://{third.address}:8092", 5432))
        self.assert_serves(third, summaries[HOSTS[2]][2], 5432)
        # The failed run left its database behind and no record.
        broken_box = self.boxes[1]
        self.assertTrue(broken_box.exists(f"{INSTALL_DIR}/pgData/PG_VERSION"))
        self.assertFalse(broken_box.exists("/etc/ansible/facts.d/halvern_installer.fact"))

        # Again: the half-installed host is refused before the installer runs, and the
        # installed agent is left as it is. The third, forced, meets an option the
        # installer does not know: a bad invocation.
        status, again = self.play(host_vars={**hosts, HOSTS[2]: {
            "halvern_installer_force": True, "halvern_installer_extra_args": ["-nosuch"]}})
        self.assertEqual(status, 2, again[-6000:])
        recap = self.recap(again)
        message = self.failure(again, HOSTS[1])
        self.assertTrue(message.startswith(
            f"half installed: found {INSTALL_DIR}/pgData/PG_VERSION,"
            f" /usr/lib/systemd/system/postgresql-16.service, but not a whole installation"
            f" in {INSTALL_DIR}."), message)
        self.assertEqual(recap[HOSTS[0]][1:], (0, 0, 0), f"{HOSTS[0]}: {recap[HOSTS[0]]}")
        self.assertEqual(self.summaries(again)[HOSTS[0]],
                         ("already installed", INSTALL_DIR, f"http://{first.address}:8092", None))
        self.assertEqual(self.failure(again, HOSTS[2]),
                         "bad invocation of the installer: flag provided but not defined: -nosuch")
        self.assertEqual(recap[HOSTS[2]][1:], (0, 0, 1), f"{HOSTS[2]}: {recap[HOSTS[2]]}")
        # Only the forced host ran the installer.
        self.assertEqual(re.findall(r"^\w+: \[(\S+)\]", again.split(
            "TASK [halvern_installer : Run the installer with its answers on standard input]")[1]
            .split("TASK [")[0], re.M), [HOSTS[2]])
        # The forced host still serves after its failed run.
        self.assert_serves(third, summaries[HOSTS[2]][2], 5432)
        self.assert_password_nowhere()


if __name__ == "__main__":
    harness.main()

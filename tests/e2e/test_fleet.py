"""The Ansible role in deploy/ansible against a fleet of three real hosts.

Three sandboxes, each running its own sshd on its test address with a host key and an
authorized key made here; ansible-playbook runs in a controller namespace that reaches all
three (harness.Controller), over SSH, with the service account's password in an Ansible
Vault file, as an operator would run the example playbook. The first host is hardened
(harness.Sandbox.harden: noexec /tmp and /var/tmp, umask 077, sudo with use_pty and a log):
the play logs in there as an ordinary account and becomes root through sudo.

The fleet's check case makes one host's install file system too small for the archive and
runs the play in check mode, then with halvern_installer_all_or_none, then without it. Its
rolling case runs batches of two that one failed host stops, and then plain plays: the
installed partner is found installed, with its record and, once that is removed, from its
install log.

HostileHostTest runs the role on one hardened sandbox against itself, once per hostile or
wrong setting; InstallLogLinkTest runs it there too, forced over a completed installation
while the service account swaps the install log for a link to /etc/shadow;
StagingAndDiffTest runs it there with --check --diff (what a run would write shown, the
host's files unchanged, nothing fetched) and with the archive's signature copied and
fetched; HardenedDatabaseTest is the installer's own database case, run through sudo from an
ordinary account at umask 077 on a hardened sandbox.

Only the release build runs FleetTest, which installs three hosts (the sanitizer build
would make it too slow for its budget), InstallLogLinkTest, for the same reason, and
HostileHostTest, where the installer never runs.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness
import test_database
from harness import PROBE_PASSWORD, PROBE_ROLE

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "postgre", "permission", "halvernInstaller")

ROLE_DIR = os.path.join(harness.SOURCE_DIR, "deploy", "ansible")
INSTALL_DIR = "/opt/halvern"
STAGE_DIR = "/var/lib/halvern-installer"
INSTALL_LOG = INSTALL_DIR + "/halvern-installer.log"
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

def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def recap_of(output):
    """{host: (ok, changed, unreachable, failed)} from the play recap."""
    tail = output[output.rindex("PLAY RECAP"):]
    return {m[0]: tuple(int(x) for x in m[1:]) for m in RECAP.findall(tail)}


def failure_of(case, output, host):
    """The message a failed host reported."""
    # The last: a failure that the role rescues is shown too, before the one it reports.
    m = None
    for m in re.finditer(r"^fatal: \[" + re.escape(host) + r"\]: FAILED! => ", output, re.M):
        pass
    case.assertIsNotNone(m, f"no failure of {host}:\n{output[-6000:]}")
    return json.JSONDecoder().raw_decode(output, m.end())[0]["msg"]


def changed_tasks(output, host):
    """The names of the role's tasks that reported `host` changed, in play order."""
    sections = re.split(r"^TASK \[halvern_installer : (.*)\] \**$", output, flags=re.M)
    return [name for name, text in zip(sections[1::2], sections[2::2])
            if re.search(r"^changed: \[" + re.escape(host) + r"\]", text, re.M)]


SUMMARY = re.compile(r'"msg": "halvern: (\S+) (installed|already installed) in (\S+), '
                     r'web installer (\S+), (?:database port (\d+)|no database \(agent only\))"')
CHECKED = re.compile(r'"msg": "halvern: (\S+) would install in (\S+): ([^"]*)"')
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
        # The first host is run under a hardening baseline; the play reaches it as an
        # ordinary account through sudo.
        self.boxes[0].harden()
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
            hosts[name] = {"ansible_host": box.address}
            if box.hardened:
                hosts[name]["ansible_user"] = box.OPERATOR
            hosts[name].update((host_vars or {}).get(name, {}))
        # YAML is a superset of JSON: one file the operator's tools read as it is.
        with open(os.path.join(self.project, "inventory.yml"), "w") as f:
            json.dump({"halvern": {"hosts": hosts, "vars": group}}, f, indent=2)

    def play(self, *options, host_vars=None, playbook="site.yml"):
        """Runs the example playbook (or another of the project copy); returns (exit status,
        output)."""
        self.inventory(host_vars)
        t0 = time.monotonic()
        res = self.ansible(["ansible-playbook", "-i", "inventory.yml", "--vault-password-file",
                            self.vault_key, *options, playbook], check=False)
        harness.log(f"play {' '.join(options)}: {time.monotonic() - t0:.1f} s,"
                    f" status {res.returncode}")
        self.outputs.append(res.stdout)
        return res.returncode, res.stdout

    # -- reading a play ---------------------------------------------------------------

    def recap(self, output):
        return recap_of(output)

    def summaries(self, output):
        """{host: (verb, install dir, web address, database port or None)} from the summary
        lines."""
        return {m[0]: (m[1], m[2], m[3], int(m[4]) if m[4] else None)
                for m in SUMMARY.findall(output)}

    def failure(self, output, host):
        return failure_of(self, output, host)

    def with_install_log(self, box, host, logs, message):
        """`message` as the role reports a failed run: naming the install log it fetched
        to `logs` when the install directory holds one (the fetched copy is checked)."""
        if not box.exists(INSTALL_LOG):
            self.assertFalse(os.path.exists(os.path.join(logs, f"{host}.log")))
            return message
        fetched = os.path.join(logs, f"{host}.log")
        with open(fetched) as f:
            self.assertEqual(f.read(), box.read(INSTALL_LOG))
        self.assertEqual(stat.S_IMODE(os.stat(fetched).st_mode), 0o600, fetched)
        return f"{message} (install log: {fetched})"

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

    def assert_password_nowhere(self, files=True):
        """Not in any play's output (the first at -vvv), the controller's log, any host's
        journal or sudo's log, nor, with `files` (about a minute), in any file a host
        wrote."""
        with open(self.log_path, encoding="utf-8") as f:
            logged = f.read()
        self.assertIn("PLAY RECAP", logged)  # the log is the one these plays wrote
        for i, text in enumerate(self.outputs + [logged]):
            self.assertNotIn(ACCOUNT_PASSWORD, text, f"play output {i + 1} or the log")
        # Every file each host wrote, searched on all three at once.
        with concurrent.futures.ThreadPoolExecutor(len(self.boxes)) as pool:
            holding = list(pool.map(lambda box: box.files_holding(ACCOUNT_PASSWORD)
                                    if files else [], self.boxes))
        for box, files in zip(self.boxes, holding):
            journal = box.run(["journalctl", "--no-pager", "-o", "verbose"], timeout=60).stdout
            # The journal is the one that saw the play (the role's modules log there).
            self.assertIn("Invoked with", journal)
            self.assertNotIn(ACCOUNT_PASSWORD, journal, box.name)
            if box.hardened:
                self.assertIn("COMMAND=", box.read(box.SUDO_LOG))
                self.assertNotIn(ACCOUNT_PASSWORD, box.read(box.SUDO_LOG))
            self.assertEqual(files, [], box.name)

    # -- the cases --------------------------------------------------------------------

    def test_first_play_installs_every_host_and_a_second_changes_nothing(self):
        self.occupy_5432(self.boxes[2])
        # One archive, from each source: the hardened host fetches it from an artifact
        # server in the controller's namespace, the second gets a copy, the third has it
        # already. Each checks its sum.
        www = os.path.join(self.work, "www")
        os.mkdir(www)
        shutil.copy(self.archive, www)
        shutil.copy(self.archive + harness.SIGNATURE_SUFFIX, www)
        name = os.path.basename(self.archive)
        sha256 = file_sha256(self.archive)
        server = harness.FileServer(self.ctl.netns, None, www,
                                    os.path.join(self.work, "http.log"))
        server.__enter__()
        self.addCleanup(server.close)
        on_host = self.boxes[2].put(self.archive)
        hosts = {
            HOSTS[0]: {"halvern_installer_archive_src": "",
                       "halvern_installer_archive_url":
                           server.url(self.boxes[0].peer_address, name),
                       "halvern_installer_archive_sha256": sha256},
            HOSTS[1]: {"halvern_installer_archive_sha256": sha256.upper()},
            HOSTS[2]: {"halvern_installer_archive_src": "", "halvern_installer_archive": on_host,
                       "halvern_installer_archive_sha256": sha256},
        }

        status, first = self.play("-vvv", host_vars=hosts)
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
            # Staged where only root writes.
            self.assertEqual(box.stat(STAGE_DIR), ("root", "root", "700"), host)
            self.assertEqual(box.stat(f"{STAGE_DIR}/halvern-installer"), ("root", "root", "755"))
            # The installer ran there: its web installer's log is in its working directory.
            self.assertTrue(box.exists(f"{STAGE_DIR}/app.log"), host)
        for box in self.boxes[:2]:
            self.assertEqual(box.stat(f"{STAGE_DIR}/HalvernInstaller_Linux.zip"),
                             ("root", "root", "644"))
        self.assertFalse(self.boxes[2].exists(f"{STAGE_DIR}/HalvernInstaller_Linux.zip"))
        # Only the first host fetched the archive and its signature, once; the controller
        # sent it no copy.
        self.assertEqual(server.sent(), {self.boxes[0].address: os.path.getsize(self.archive)
                                         + os.path.getsize(self.archive + harness.SIGNATURE_SUFFIX)})
        self.assertEqual(re.findall(r"^changed: \[(\S+)\]", first.split(
            "TASK [halvern_installer : Copy the product archive]")[1].split("TASK [")[0], re.M),
            [HOSTS[1]])
        # The hardened host was reached through sudo, which logged it.
        sudo_log = " ".join(self.boxes[0].read(self.boxes[0].SUDO_LOG).split())
        self.assertRegex(sudo_log, rf" {self.boxes[0].OPERATOR} : [^:]*USER=root ; COMMAND=")

        status, second = self.play(host_vars=hosts)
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

    def test_a_host_whose_runtime_cannot_start_fails_alone_and_is_not_run_over_again(self):
        # The first host installs the agent only, with the options that go with it; the
        # product archive for the second carries a Java runtime that cannot start, which
        # no check before the first change can know: its run fails once its database runs.
        agent = {"halvern_installer_agent": True, "halvern_installer_user": "halvern",
                 "halvern_installer_tmp": "/var/tmp"}
        no_java = os.path.join(self.work, "HalvernInstaller_Linux.zip")
        harness.write_variant_archive(no_java, replace=harness.BROKEN_RUNTIME)
        # The install logs of failed runs go to a folder the operator chose.
        logs = os.path.join(self.work, "install logs 日誌")
        hosts = {HOSTS[0]: agent, HOSTS[1]: {"halvern_installer_archive_src": no_java},
                 HOSTS[2]: {}}
        for host in HOSTS:
            hosts[host]["halvern_installer_logs_dir"] = logs
        # The install log, as the installer leaves it in the install directory.
        broken_box = self.boxes[1]
        broken_box.sh(f"install -d -m 755 {INSTALL_DIR}; echo 'a line of the install log'"
                      f" > {INSTALL_LOG}")

        status, output = self.play(host_vars=hosts)
        self.assertEqual(status, 2, output[-6000:])  # some host failed
        recap = self.recap(output)
        self.assertEqual(recap[HOSTS[1]][3], 1, output[-6000:])
        fetched = os.path.join(logs, f"{HOSTS[1]}.log")
        failure = self.failure(output, HOSTS[1])
        self.assertTrue(failure.startswith("failed to start HalvernInstaller : failed to start "
                                           "PlinovaInstaller-"), failure)
        self.assertTrue(failure.endswith(f" (install log: {fetched})"), failure)
        with open(fetched) as f:
            self.assertEqual(f.read(), broken_box.read(INSTALL_LOG))
        # For the controller's user alone, whatever its umask.
        self.assertEqual(stat.S_IMODE(os.stat(fetched).st_mode), 0o600)
        # Only the failed host's.
        self.assertEqual(os.listdir(logs), [f"{HOSTS[1]}.log"])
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
                   first.read(f"{STAGE_DIR}/app.log").splitlines()]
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
        self.assertTrue(broken_box.exists(f"{INSTALL_DIR}/pgData/PG_VERSION"))
        self.assertFalse(broken_box.exists("/etc/ansible/facts.d/halvern_installer.fact"))

        # Again: the half-installed host is refused before the installer runs, and the
        # installed agent is left as it is. The third, forced, meets an option the
        # installer does not know: a bad invocation.
        status, again = self.play(host_vars={**hosts, HOSTS[2]: {
            "halvern_installer_force": True, "halvern_installer_extra_args": ["-nosuch"],
            "halvern_installer_logs_dir": logs}})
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
        self.assertEqual(self.failure(again, HOSTS[2]), self.with_install_log(
            third, HOSTS[2], logs,
            "bad invocation of the installer: flag provided but not defined: -nosuch"))
        # Its one change: the install log of its completed run, fetched for the failure.
        self.assertEqual(recap[HOSTS[2]][1:], (1, 0, 1), f"{HOSTS[2]}: {recap[HOSTS[2]]}")
        # Only the forced host ran the installer.
        self.assertEqual(re.findall(r"^\w+: \[(\S+)\]", again.split(
            "TASK [halvern_installer : Run the installer with its answers on standard input]")[1]
            .split("TASK [")[0], re.M), [HOSTS[2]])
        # The forced host still serves after its failed run.
        self.assert_serves(third, summaries[HOSTS[2]][2], 5432)
        # The files the hosts wrote: test_first_play_installs_every_host_... searches them.
        self.assert_password_nowhere(files=False)

    def test_checks_on_every_host_come_first_and_a_failed_one_stops_its_host_or_all(self):
        # The second host's install directory lies on a file system too small for the
        # archive (the sample unpacks to about 43 MiB).
        broken = self.boxes[1]
        small = "/srv/small"
        broken.sh(f"install -d -m 755 {small}\n"
                  f"mount -t tmpfs -o size=8m,mode=755 tmpfs {small}")
        need = sum(i.file_size for i in zipfile.ZipFile(self.archive).infolist()
                   if not i.is_dir())
        blocks, block_size = broken.run(["stat", "-f", "-c", "%a %S", small]).stdout.split()
        reason = (f"the installer's checks failed: check free space: failed: the archive needs"
                  f" {need} bytes but {small}/halvern has {int(blocks) * int(block_size)}"
                  f" bytes free")
        # The installer is on every host already; the first gets the archive copied, the
        # others have it. The third was staged before: everything is in place there.
        hosts = {}
        for host, box in zip(HOSTS, self.boxes):
            hosts[host] = {"halvern_installer_executable_src": "",
                           "halvern_installer_executable":
                               box.put(self.installer, "halvern-installer", 0o755)}
            if host != HOSTS[0]:
                hosts[host].update({"halvern_installer_archive_src": "",
                                    "halvern_installer_archive": box.put(self.archive)})
        hosts[HOSTS[1]]["halvern_installer_dir"] = f"{small}/halvern"
        self.boxes[2].run(["install", "-d", "-m", "700", STAGE_DIR])
        # The healthy hosts, and what each has, and must still have, of an installation.
        healthy = (self.boxes[0], self.boxes[2])

        def assert_untouched(box, install_dir, stage):
            self.assertNotEqual(box.run(["id", "halvern"], check=False).returncode, 0, box.name)
            for path in (install_dir, "/usr/lib/systemd/system/postgresql-16.service",
                         "/etc/ansible/facts.d/halvern_installer.fact"):
                self.assertFalse(box.exists(path), f"{box.name}: {path}")
            self.assertEqual(box.exists(STAGE_DIR), stage, box.name)

        # Check mode: the checks run on every host, and nothing changes anywhere.
        status, checked = self.play("--check", host_vars=hosts)
        self.assertEqual(status, 2, checked[-6000:])
        recap = self.recap(checked)
        self.assertEqual({h: recap[h][3] for h in HOSTS}, {HOSTS[0]: 0, HOSTS[1]: 1, HOSTS[2]: 0},
                         checked[-6000:])
        self.assertEqual(self.failure(checked, HOSTS[1]), reason)
        self.assertEqual({m[0]: (m[1], m[2]) for m in CHECKED.findall(checked)}, {
            HOSTS[0]: (INSTALL_DIR, "the installer's checks passed, but for those of the"
                                    " archive, still to be copied"),
            HOSTS[2]: (INSTALL_DIR, "every check of the installer passed")})
        # Where everything was in place, nothing would change but what the run itself
        # writes.
        self.assertEqual(recap[HOSTS[2]][1], 1, checked[-6000:])
        self.assertEqual(changed_tasks(checked, HOSTS[2]), ["Show what the run would write"])
        self.assertEqual(sorted(re.findall(r"^(\w+): \[(\S+)\]", checked.split(
            "TASK [halvern_installer : Run the installer's checks]")[1].split("TASK [")[0], re.M)),
            [("ok", h) for h in HOSTS])
        for box, install_dir, stage in ((self.boxes[0], INSTALL_DIR, False),
                                        (broken, f"{small}/halvern", False),
                                        (self.boxes[2], INSTALL_DIR, True)):
            assert_untouched(box, install_dir, stage)
        self.assertEqual(broken.run(["ls", "-A", small]).stdout, "")

        # All or none: the broken host stops every host before the installer runs on any.
        status, none = self.play(host_vars={h: {**v, "halvern_installer_all_or_none": True}
                                            for h, v in hosts.items()})
        self.assertEqual(status, 2, none[-6000:])
        self.assertEqual(self.failure(none, HOSTS[1]), reason)
        self.assertEqual(self.failure(none, HOSTS[0]),
                         f"halvern_installer_all_or_none is set and {HOSTS[1]} failed before"
                         f" the installer ran: the installer runs on no host")
        self.assertNotIn("Run the installer with its answers", none)
        self.assertEqual(self.summaries(none), {})
        for box, install_dir in zip(self.boxes, (INSTALL_DIR, f"{small}/halvern", INSTALL_DIR)):
            assert_untouched(box, install_dir, True)

        # Without it the others go on; the broken host is left as it was.
        status, some = self.play(host_vars=hosts)
        self.assertEqual(status, 2, some[-6000:])
        self.assertEqual(self.failure(some, HOSTS[1]), reason)
        self.assertEqual(sorted(re.findall(r"^\w+: \[(\S+)\]", some.split(
            "TASK [halvern_installer : Run the installer with its answers on standard input]")[1]
            .split("TASK [")[0], re.M)), [HOSTS[0], HOSTS[2]])
        assert_untouched(broken, f"{small}/halvern", True)
        self.assertEqual(broken.run(["ls", "-A", small]).stdout, "")
        summaries = self.summaries(some)
        self.assertEqual(sorted(summaries), [HOSTS[0], HOSTS[2]])
        for host, box in zip((HOSTS[0], HOSTS[2]), healthy):
            self.assertEqual(summaries[host], ("installed", INSTALL_DIR,
                                               f"http://{box.address}:8092", 5432))
            self.assert_serves(box, summaries[host][2], 5432)


    def test_a_rolling_play_stopped_by_a_failed_partner_leaves_the_installed_host_recorded(self):
        # Batches of two, and one failed host in a batch stops the play: the second host's
        # archive carries a Java runtime that cannot start, so its installer fails in the
        # same task round in which the first host's installer succeeds.
        rolling = os.path.join(self.project, "rolling.yml")
        with open(os.path.join(self.project, "site.yml")) as f:
            site = f.read()
        self.assertIn("  become: true\n", site)
        with open(rolling, "w") as f:
            f.write(site.replace("  become: true\n",
                                 "  become: true\n  serial: 2\n  max_fail_percentage: 30\n"))
        no_java = os.path.join(self.work, "HalvernInstaller_Linux.zip")
        harness.write_variant_archive(no_java, replace=harness.BROKEN_RUNTIME)
        hosts = {HOSTS[1]: {"halvern_installer_archive_src": no_java}}

        status, output = self.play(host_vars=hosts, playbook="rolling.yml")
        self.assertNotEqual(status, 0, output[-6000:])
        self.assertTrue(self.failure(output, HOSTS[1]).startswith(
            "failed to start HalvernInstaller : "), output[-6000:])
        # The first host's run installed; the play stopped before any later task on it, and
        # the second batch never started.
        self.assertEqual(sorted(re.findall(r"^\w+: \[(\S+)\]", output.split(
            "TASK [halvern_installer : Run the installer with its answers on standard input]")[1]
            .split("TASK [")[0], re.M)), [HOSTS[0], HOSTS[1]])
        self.assertNotIn(HOSTS[0], self.summaries(output))
        self.assertNotIn(HOSTS[2], self.recap(output))
        first = self.boxes[0]
        self.assertEqual(json.loads(first.read("/etc/ansible/facts.d/halvern_installer.fact")),
                         {"install_dir": INSTALL_DIR, "web_url": f"http://{first.address}:8092",
                          "db_port": 5432, "agent": False})
        self.assertFalse(self.boxes[1].exists("/etc/ansible/facts.d/halvern_installer.fact"))

        # A plain play finds the first host installed, and runs nothing there.
        status, again = self.play("--limit", HOSTS[0], host_vars=hosts)
        self.assertEqual(status, 0, again[-6000:])
        self.assertEqual(self.recap(again)[HOSTS[0]][1:], (0, 0, 0), again[-6000:])
        self.assertEqual(self.summaries(again)[HOSTS[0]],
                         ("already installed", INSTALL_DIR, f"http://{first.address}:8092", 5432))
        self.assert_serves(first, f"http://{first.address}:8092", 5432)

        # Installed by a run whose record went missing (as a role that wrote it in a later
        # task left it): the install log's last run shows the installation, and the record is
        # written again. The host whose run failed is still refused.
        record = first.read("/etc/ansible/facts.d/halvern_installer.fact")
        first.run(["rm", "/etc/ansible/facts.d/halvern_installer.fact"])
        status, found = self.play("--limit", f"{HOSTS[0]},{HOSTS[1]}", host_vars=hosts)
        self.assertEqual(status, 2, found[-6000:])
        self.assertEqual(self.summaries(found)[HOSTS[0]],
                         ("already installed", INSTALL_DIR, f"http://{first.address}:8092", 5432))
        self.assertNotIn("Run the installer with its answers", found)
        self.assertEqual(json.loads(first.read("/etc/ansible/facts.d/halvern_installer.fact")),
                         json.loads(record))
        self.assertTrue(self.failure(found, HOSTS[1]).startswith(
            f"half installed: found {INSTALL_DIR}/pgData/PG_VERSION,"
            f" /usr/lib/systemd/system/postgresql-16.service, but not a whole installation"
            f" in {INSTALL_DIR}."), found[-6000:])
        # The third host never saw a play: only the outputs and the two others' journals.
        for text in self.outputs:
            self.assertNotIn(ACCOUNT_PASSWORD, text)
        for box in self.boxes[:2]:
            journal = box.run(["journalctl", "--no-pager", "-o", "verbose"], timeout=60).stdout
            self.assertIn("Invoked with", journal, box.name)
            self.assertNotIn(ACCOUNT_PASSWORD, journal, box.name)


# A sum that no archive here has.
WRONG_SHA256 = hashlib.sha256(b"not the archive").hexdigest()
# What the other local user, mallory, plants where root might run it.
PAYLOAD = "#!/bin/sh\ntouch /run/mallory-was-here\n"
HOSTILE_PATHS = ("/var/tmp/halvern-installer", "/srv/hv-mallory", "/srv/hv-open",
                 "/srv/hv-link", "/home/mallory/stage")


@unittest.skipIf(os.environ.get("HALVERN_SANITIZE"), "the installer never runs here")
class HostileHostTest(harness.SandboxTestCase):
    """The role on one hardened host against itself (ansible_connection=local, as the
    ordinary account through sudo), one inventory host per hostile or wrong setting, all
    in one play."""

    def snapshot(self):
        """Owner, mode and contents of everything mallory made."""
        return self.box.run(["find", *HOSTILE_PATHS, "-printf", "%p %u %g %m %y %s %l\\n"]).stdout

    def test_hostile_and_wrong_settings_each_fail_their_host_before_anything_runs(self):
        box = self.box
        box.harden()
        if box.run(["id", "mallory"], check=False).returncode == 0:
            raise harness.IsolationError("an account 'mallory' exists already")
        box.run(["useradd", "-m", "mallory"])
        # Where the role used to stage, made by mallory first, with a program of hers.
        box.run(["runuser", "-u", "mallory", "--", "sh", "-ec",
                 "d=/var/tmp/halvern-installer; mkdir -m 777 $d; cat > $d/halvern-installer;"
                 " chmod 755 $d/halvern-installer"], input=PAYLOAD)
        box.sh("install -d -o mallory -g mallory -m 755 /srv/hv-mallory\n"
               "install -d -m 777 /srv/hv-open\n"
               "install -d -o mallory -g mallory -m 700 /home/mallory/stage\n"
               "ln -s /home/mallory/stage /srv/hv-link\n"
               # A file system that runs no programs, at the default staging directory and
               # at one the operator chose.
               "install -d -m 700 /var/lib/halvern-installer\n"
               "mount -t tmpfs -o noexec,mode=700 tmpfs /var/lib/halvern-installer\n"
               "install -d -m 755 /srv/noexec\n"
               "mount -t tmpfs -o noexec,mode=755 tmpfs /srv/noexec\n")
        before = self.snapshot()

        archive = harness.sample_archive()
        sha256 = file_sha256(archive)
        archive_in = box.put(archive)
        box.put(harness.default_installer(), "halvern-installer", 0o755)
        work = tempfile.mkdtemp(prefix="hve2e-hostile-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        server = harness.FileServer(box.peer_netns, box.peer_address, box.share,
                                    os.path.join(work, "http.log"))
        server.__enter__()
        self.addCleanup(server.close)
        url = server.url(box.peer_address, "HalvernInstaller_Linux.zip")
        missing = server.url(box.peer_address, "no-such-archive.zip")

        def stage(d):
            return {"halvern_installer_stage_dir": d}

        unsafe_parent = ("/var/tmp, above the staging directory /var/tmp/halvern-installer, is"
                         " owned by root with mode 1777: another user could replace what root"
                         " runs there; set halvern_installer_stage_dir to a directory below"
                         " directories that only root can write")
        existing = ("the staging directory {} is owned by {} with mode {}: the role uses an"
                    " existing one only when it is owned by root and not writable by group or"
                    " others, and does not change it; remove it or set"
                    " halvern_installer_stage_dir to another directory")
        noexec = ("the staging directory {} is on a file system mounted noexec ({}): programs"
                  " cannot run there; set halvern_installer_stage_dir to a directory on a file"
                  " system that allows execution")
        mismatch = ("the archive {} has SHA-256 " + sha256 + ", not " + WRONG_SHA256
                    + " as halvern_installer_archive_sha256 says: the installer was not run")
        rows = [
            ("made-by-mallory", stage("/var/tmp/halvern-installer"), unsafe_parent),
            ("owned-by-mallory", stage("/srv/hv-mallory"),
             existing.format("/srv/hv-mallory", "mallory", "0755")),
            ("open-to-all", stage("/srv/hv-open"), existing.format("/srv/hv-open", "root", "0777")),
            ("a-link", stage("/srv/hv-link"),
             "the staging directory /srv/hv-link is a link to /home/mallory/stage: the role"
             " uses only a real directory and changes nothing there; remove the link or set"
             " halvern_installer_stage_dir to another directory"),
            ("noexec-default", {},
             noexec.format("/var/lib/halvern-installer", "/var/lib/halvern-installer")),
            ("noexec-chosen", stage("/srv/noexec/halvern-installer"),
             noexec.format("/srv/noexec/halvern-installer", "/srv/noexec")),
            ("sum-of-a-copy", {**stage("/srv/hv-sum-copy"),
                               "halvern_installer_archive_src": archive_in,
                               "halvern_installer_archive_sha256": WRONG_SHA256},
             mismatch.format("at /srv/hv-sum-copy/HalvernInstaller_Linux.zip")),
            ("sum-on-the-host", {**stage("/srv/hv-sum-host"),
                                 "halvern_installer_archive": archive_in,
                                 "halvern_installer_archive_sha256": WRONG_SHA256},
             mismatch.format(f"at {archive_in}")),
            ("sum-of-a-fetch", {**stage("/srv/hv-sum-url"), "halvern_installer_archive_url": url,
                                "halvern_installer_archive_sha256": WRONG_SHA256},
             mismatch.format(f"fetched from {url}")),
            ("missing-at-the-url", {**stage("/srv/hv-missing-url"),
                                    "halvern_installer_archive_url": missing,
                                    "halvern_installer_archive_sha256": sha256},
             f"could not fetch the archive from {missing}: Request failed:"
             f" HTTP Error 404: File not found"),
            ("url-without-sum", {**stage("/srv/hv-no-sum"), "halvern_installer_archive_url": url},
             "halvern_installer_archive_sha256 must be empty or 64 hex digits; at most one of"
             " halvern_installer_archive_src and halvern_installer_archive_url may be set, and"
             " halvern_installer_archive_url needs halvern_installer_archive_sha256"),
        ]
        project = os.path.join(box.share, "ansible")
        shutil.copytree(ROLE_DIR, project)
        group = {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                 "halvern_installer_executable_src": f"{box.share_in}/halvern-installer",
                 "halvern_installer_account_password": ACCOUNT_PASSWORD}
        with open(os.path.join(project, "inventory.yml"), "w") as f:
            json.dump({"halvern": {"hosts": {name: v for name, v, _ in rows}, "vars": group}}, f)
        def play(*options):
            t0 = time.monotonic()
            res = box.run(["runuser", "-u", box.OPERATOR, "--", "sh", "-c",
                           f"umask 077; cd {box.share_in}/ansible && exec ansible-playbook"
                           f" -i inventory.yml {' '.join(options)} site.yml"],
                          env={"ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORKS": "10"}, check=False,
                          timeout=600)
            harness.log(f"play: {time.monotonic() - t0:.1f} s, status {res.returncode}")
            return res.returncode, res.stdout + res.stderr

        status, output = play()
        self.assertEqual(status, 2, output[-6000:])
        recap = recap_of(output)
        for name, _, message in rows:
            with self.subTest(name):
                self.assertEqual(recap.get(name, (None,) * 4)[3], 1, output[-6000:])
                self.assertEqual(failure_of(self, output, name), message)

        # Nothing ran: not the installer, not mallory's program; nothing she made changed.
        self.assertNotIn("Run the installer with its answers", output)
        self.assertFalse(box.exists(INSTALL_DIR))
        self.assertNotEqual(box.run(["id", "halvern"], check=False).returncode, 0)
        self.assertFalse(box.exists("/run/mallory-was-here"))
        self.assertEqual(self.snapshot(), before)
        for d in ("/srv/hv-sum-copy", "/srv/hv-sum-host", "/srv/hv-sum-url"):
            self.assertEqual(box.stat(d), ("root", "root", "700"))
            self.assertFalse(box.exists(f"{d}/app.log"))
        # A fetched archive with another sum is not kept, nor anything of the download.
        # It is remembered, for root alone, with the URL and the sum expected.
        marker = "/srv/hv-sum-url/.halvern-installer-wrong-sum"
        self.assertEqual(box.run(["ls", "-A", "/srv/hv-sum-url"]).stdout,
                         ".halvern-installer-wrong-sum\nhalvern-installer\n")
        self.assertEqual(box.stat(marker), ("root", "root", "600"))
        self.assertEqual(json.loads(box.read(marker)),
                         {"url": url, "sha256": WRONG_SHA256, "found": sha256})
        self.assertEqual(box.run(["ls", "-A", "/srv/hv-missing-url"]).stdout,
                         "halvern-installer\n")
        self.assertEqual(server.sent(), {box.address: os.path.getsize(archive)})
        # Again: the same URL with the same sum fails at once, and nothing is fetched.
        status, again = play("--limit", "sum-of-a-fetch")
        self.assertEqual(status, 2, again[-6000:])
        self.assertEqual(failure_of(self, again, "sum-of-a-fetch"),
                         mismatch.format(f"fetched from {url}")
                         + " (this URL gave this sum before, so it was not fetched again; change"
                         " halvern_installer_archive_url or halvern_installer_archive_sha256, or"
                         f" remove {marker}, to fetch it once more)")
        self.assertNotIn("Fetch the product archive from its URL", again)
        self.assertEqual(server.sent(), {box.address: os.path.getsize(archive)})
        # The exec check leaves nothing behind either.
        self.assertEqual(box.run(["ls", "-A", "/srv/noexec/halvern-installer",
                                  "/var/lib/halvern-installer"]).stdout.split(),
                         ["/srv/noexec/halvern-installer:", "/var/lib/halvern-installer:"])
        # Through sudo all along, which logged it.
        self.assertIn("COMMAND=", box.read(box.SUDO_LOG))


# Run as the service account: the log stays as root wrote it until something opens it
# (the first reader, whoever it is, gets the real file), and from then on its name is a link
# to the target, put back with rename every 20 ms. A reader that checks the name and then
# opens it by name again meets the link.
SWAP_LOG = """\
import ctypes, os, struct, sys, time
log, target, ready = sys.argv[1:]
folder, name = os.path.split(log)
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), 0x20) < 0:  # IN_OPEN
    sys.exit('inotify: ' + os.strerror(ctypes.get_errno()))
open(ready, 'w').close()
opened = False
while not opened:
    data = os.read(fd, 65536)
    while data:
        size = struct.unpack_from('iIII', data)[3]
        opened = opened or data[16:16 + size].rstrip(b'\\0') == name.encode()
        data = data[16 + size:]
swap = os.path.join(folder, '.swap')
while True:
    try:
        os.unlink(swap)
    except FileNotFoundError:
        pass
    os.symlink(target, swap)
    os.rename(swap, log)
    time.sleep(0.02)
"""


@unittest.skipIf(os.environ.get("HALVERN_SANITIZE"), "release build only")
class InstallLogLinkTest(harness.SandboxTestCase):
    """The role on one hardened host against itself, as HostileHostTest runs it: after a
    completed run the install tree is the service account's, and forced runs that fail
    there meet an account that swaps the install log for a link to a file only root may
    read."""

    def play(self, project, extra):
        """The example playbook as the ordinary account through sudo, its controller shell
        at umask 022 (the mode of what the play writes there is the role's, not the
        umask's); returns (status, output)."""
        with open(os.path.join(project, "inventory.yml"), "w") as f:
            json.dump({"halvern": {"hosts": {"host": extra}, "vars": {
                "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                "halvern_installer_dir": INSTALL_DIR,
                "halvern_installer_executable_src": f"{self.box.share_in}/halvern-installer",
                "halvern_installer_archive_src": f"{self.box.share_in}/HalvernInstaller_Linux.zip",
                "halvern_installer_account_password": ACCOUNT_PASSWORD}}}, f)
        t0 = time.monotonic()
        res = self.box.run(["runuser", "-u", self.box.OPERATOR, "--", "sh", "-c",
                            f"umask 022; cd {self.box.share_in}/ansible && exec"
                            " ansible-playbook -i inventory.yml site.yml"],
                           env={"ANSIBLE_NOCOLOR": "1"}, check=False, timeout=600)
        harness.log(f"play: {time.monotonic() - t0:.1f} s, status {res.returncode}")
        return res.returncode, res.stdout + res.stderr

    def assert_logs_safe(self, logs, secret):
        """Every file the plays left in `logs`: mode 0600, without `secret`."""
        for name in os.listdir(logs) if os.path.exists(logs) else []:
            path = os.path.join(logs, name)
            with open(path, "rb") as f:
                # (Not assertNotIn: its message would print the file.)
                self.assertFalse(secret in f.read(), f"{name} holds /etc/shadow")
            self.assertEqual(oct(os.lstat(path).st_mode), oct(stat.S_IFREG | 0o600), name)

    def test_a_log_swapped_for_a_link_to_a_root_only_file_is_not_fetched(self):
        box = self.box
        box.harden()
        if box.run(["id", "halvern"], check=False).returncode == 0:
            raise harness.IsolationError("an account 'halvern' exists already")
        box.put(harness.sample_archive())
        box.put(harness.default_installer(), "halvern-installer", 0o755)
        project = os.path.join(box.share, "ansible")
        shutil.copytree(ROLE_DIR, project)
        # The operator's own copy: the play writes the install logs beside it.
        box.run(["chown", "-R", f"{box.OPERATOR}:", f"{box.share_in}/ansible"])
        logs = os.path.join(project, "halvern-installer-logs")

        status, output = self.play(project, {})
        self.assertEqual(status, 0, output[-6000:])
        # The install directory itself stays root's, so the account cannot replace the log
        # at all; as an installer of before left it, handed over with the rest, it could.
        self.assertEqual(box.stat(INSTALL_DIR), ("root", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_LOG), ("root", "halvern", "640"))
        box.run(["chown", "halvern", INSTALL_DIR])
        genuine = box.read(INSTALL_LOG).encode()
        # The account's entry of /etc/shadow: its password hash.
        secret = next(line for line in box.read("/etc/shadow").splitlines()
                      if line.startswith("halvern:")).encode()
        self.assertNotIn(secret, genuine)

        box.run(["systemd-run", "--unit=swap-log", "--uid=halvern", "python3", "-c", SWAP_LOG,
                 INSTALL_LOG, "/etc/shadow", "/home/halvern/swap-ready"])
        box.run(["sh", "-c", "for i in $(seq 100); do test -e /home/halvern/swap-ready &&"
                 " exit 0; sleep 0.1; done; exit 1"])
        forced = {"halvern_installer_force": True, "halvern_installer_extra_args": ["-nosuch"]}
        bad_invocation = "bad invocation of the installer: flag provided but not defined: -nosuch"
        fetched = f"{box.share_in}/ansible/halvern-installer-logs/host.log"

        # The first to open the log gets the real one; the link follows at once.
        status, output = self.play(project, forced)
        self.assertEqual(status, 2, output[-6000:])
        self.assertEqual(box.run(["readlink", INSTALL_LOG]).stdout, "/etc/shadow\n",
                         "the account did not swap the log")
        self.assert_logs_safe(logs, secret)
        self.assertEqual(failure_of(self, output, "host"),
                         f"{bad_invocation} (install log: {fetched})")
        with open(os.path.join(logs, "host.log"), "rb") as f:
            self.assertEqual(f.read(), genuine)

        # Again, the log a link from the start: nothing fetched, and the message says why.
        status, output = self.play(project, forced)
        self.assertEqual(status, 2, output[-6000:])
        self.assert_logs_safe(logs, secret)
        self.assertEqual(failure_of(self, output, "host"),
                         f"{bad_invocation} (install log not fetched: {INSTALL_LOG} is a"
                         f" link, not the file the installer wrote)")
        with open(os.path.join(logs, "host.log"), "rb") as f:
            self.assertEqual(f.read(), genuine)


# Everything a play could write on the host, but what sudo keeps of its own (its
# timestamps), the operator's home (Ansible's temporary files) and the share, where the
# operator's side of the play lies.
SNAPSHOT_ROOTS = ("/etc", "/opt", "/srv", "/var/lib", "/usr/lib/systemd/system")
# A signature file as a vendor ships one beside the archive; bytes, not checked here.
SIGNATURE = ("untrusted comment: signature from the fleet case's key\n"
             "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/z7SrlQgXdy8ofjb7bN"
             "JJylDOocrCo8KLzZwo=\n"
             "trusted comment: timestamp:1735689600\tfile:HalvernInstaller_Linux.zip\n"
             "fWxo0uVSSn1jzRLG3MztD4QdOPHjdPb/86V9UU3LGWydAZTxJmCJuwM0p9ROZOXplVWXUQ5yALlI6h2t"
             "lHyqBQ==\n")


class StagingAndDiffTest(harness.SandboxTestCase):
    """The role on one hardened host against itself, as HostileHostTest runs it, with one
    inventory host per install directory: --check --diff shows what a run would write and
    changes nothing; the archive's signature lands beside the archive."""

    def setUp(self):
        super().setUp()
        box = self.box
        box.harden()
        if box.run(["id", "halvern"], check=False).returncode == 0:
            raise harness.IsolationError("an account 'halvern' exists already")
        self.archive = harness.sample_archive()
        box.put(self.archive)
        box.put(harness.default_installer(), "halvern-installer", 0o755)
        self.signature = os.path.join(box.share, "HalvernInstaller_Linux.zip.minisig")
        with open(self.signature, "w") as f:
            f.write(SIGNATURE)
        self.project = os.path.join(box.share, "ansible")
        shutil.copytree(ROLE_DIR, self.project)
        box.run(["chown", "-R", f"{box.OPERATOR}:", f"{box.share_in}/ansible"])
        work = tempfile.mkdtemp(prefix="hve2e-staging-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        self.server = harness.FileServer(box.peer_netns, box.peer_address, box.share,
                                         os.path.join(work, "http.log"))
        self.server.__enter__()
        self.addCleanup(self.server.close)

    def url(self, name):
        return self.server.url(self.box.peer_address, name)

    def play(self, hosts, *options):
        """The example playbook as the ordinary account through sudo; returns (status,
        output)."""
        share = self.box.share_in
        with open(os.path.join(self.project, "inventory.yml"), "w") as f:
            json.dump({"halvern": {"hosts": hosts, "vars": {
                "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                "halvern_installer_executable_src": f"{share}/halvern-installer",
                "halvern_installer_archive_src": f"{share}/HalvernInstaller_Linux.zip",
                "halvern_installer_account_password": ACCOUNT_PASSWORD}}}, f)
        t0 = time.monotonic()
        res = self.box.run(["runuser", "-u", self.box.OPERATOR, "--", "sh", "-c",
                            f"umask 022; cd {share}/ansible && exec ansible-playbook"
                            f" -i inventory.yml {' '.join(options)} site.yml"],
                           env={"ANSIBLE_NOCOLOR": "1"}, check=False, timeout=600)
        harness.log(f"play {' '.join(options)}: {time.monotonic() - t0:.1f} s,"
                    f" status {res.returncode}")
        return res.returncode, res.stdout + res.stderr

    def snapshot(self):
        """Path, owner, mode, type, size, modification time and link target of everything
        under SNAPSHOT_ROOTS."""
        return self.box.run(["find", *SNAPSHOT_ROOTS, "(", "-path", "/var/lib/sudo", "-o",
                             "-path", self.box.share_in, ")", "-prune", "-o", "-printf",
                             "%p %u %g %m %y %s %T@ %l\\n"]).stdout.splitlines()

    def test_check_mode_with_diff_shows_the_record_and_the_unit_line_and_changes_nothing(self):
        share = self.box.share_in
        sha256 = file_sha256(self.archive)
        # The installer on the host already, so that its checks run; the archive and its
        # signature to be fetched.
        common = {"halvern_installer_executable_src": "",
                  "halvern_installer_executable": f"{share}/halvern-installer",
                  "halvern_installer_archive_src": "",
                  "halvern_installer_archive_url": self.url("HalvernInstaller_Linux.zip"),
                  "halvern_installer_archive_sha256": sha256,
                  "halvern_installer_archive_signature_url":
                      self.url("HalvernInstaller_Linux.zip.minisig")}
        # (inventory host, install directory, staging directory, the unit's line)
        rows = [("plain", "/opt/halvern", "/var/lib/halvern-installer",
                 "Environment=PGDATA=/opt/halvern/pgData/"),
                ("quoted", "/opt/hal vern 100%", "/srv/hv-stage-quoted",
                 'Environment="PGDATA=/opt/hal vern 100%%/pgData/"')]
        hosts = {host: {**common, "halvern_installer_dir": d, "halvern_installer_stage_dir": st}
                 for host, d, st, _ in rows}
        before = self.snapshot()
        self.assertIn("/usr/lib/systemd/system", [line.split()[0] for line in before])

        status, output = self.play(hosts, "--check", "--diff")
        self.assertEqual(status, 0, output[-6000:])
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.server.sent(), {}, "check mode fetched something")
        for host, d, _, _ in rows:
            self.assertIn(f'"msg": "halvern: {host} would install in {d}: the installer\'s'
                          " checks passed, but for those of the archive, still to be fetched"
                          f" from {common['halvern_installer_archive_url']}\"", output)
        shown = output.split("TASK [halvern_installer : Show what the run would write]")[1]
        shown = shown.split("TASK [")[0]
        self.assertEqual(sorted(re.findall(r"^changed: \[(\S+)\]", shown, re.M)),
                         ["plain", "quoted"])
        record = "/etc/ansible/facts.d/halvern_installer.fact"
        unit = "/usr/lib/systemd/system/postgresql-16.service (its PGDATA line)"
        lines = shown.splitlines()
        self.assertEqual(lines.count(f"--- before: {record}"), 2, shown)
        self.assertEqual(lines.count(f"+++ after: {unit}"), 2, shown)
        for _, d, _, line in rows:
            self.assertIn(f"+{line}", lines)
            self.assertIn(f"+    {json.dumps('install_dir')}: {json.dumps(d)},", lines)
        for field in ('+    "agent": false,', '+    "db_port": "(the database port the run prints)",',
                      '+    "web_url": "(the web installer\'s address the run prints)"'):
            self.assertEqual(lines.count(field), 2, shown)

    def test_check_mode_waits_for_a_signature_still_to_be_fetched(self):
        # The installer and the archive on the host already, the archive's signature not yet:
        # a real run would fetch it before the installer's checks, so check mode counts only
        # the checks that need no archive, and fetches nothing.
        share = self.box.share_in
        placed = os.path.join(self.box.share, "placed")
        os.mkdir(placed)
        shutil.copy(self.archive, placed)
        shutil.copy(self.archive + harness.SIGNATURE_SUFFIX, os.path.join(self.box.share, "real.minisig"))
        url = self.url("real.minisig")
        hosts = {"placed": {"halvern_installer_executable_src": "",
                            "halvern_installer_executable": f"{share}/halvern-installer",
                            "halvern_installer_archive_src": "",
                            "halvern_installer_archive": f"{share}/placed/HalvernInstaller_Linux.zip",
                            "halvern_installer_archive_signature_url": url,
                            "halvern_installer_dir": "/opt/hv-placed",
                            "halvern_installer_stage_dir": "/srv/hv-stage-placed"}}
        before = self.snapshot()
        status, output = self.play(hosts, "--check")
        self.assertEqual(status, 0, output[-6000:])
        self.assertIn('"msg": "halvern: placed would install in /opt/hv-placed: the installer\'s'
                      " checks passed, but for those of the archive, whose signature is still to"
                      f' be fetched from {url}"', output)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.server.sent(), {}, "check mode fetched something")

    def test_the_signature_lands_beside_the_archive_byte_for_byte(self):
        box, share = self.box, self.box.share_in
        sha256 = file_sha256(self.archive)
        name = "HalvernInstaller_Linux.zip"
        # The installer fails at once on an option it does not know, after the staging.
        fails = {"halvern_installer_extra_args": ["-nosuch"]}
        hosts = {
            "copied": {**fails, "halvern_installer_dir": "/opt/hv-copied",
                       "halvern_installer_stage_dir": "/srv/hv-sig-copied",
                       "halvern_installer_archive_signature_src": f"{share}/{name}.minisig"},
            "fetched": {**fails, "halvern_installer_dir": "/opt/hv-fetched",
                        "halvern_installer_stage_dir": "/srv/hv-sig-fetched",
                        "halvern_installer_archive_src": "",
                        "halvern_installer_archive_url": self.url(name),
                        "halvern_installer_archive_sha256": sha256,
                        "halvern_installer_archive_signature_url": self.url(f"{name}.minisig")},
            # The archive's own signature beside it on the controller left out.
            "unsigned": {**fails, "halvern_installer_dir": "/opt/hv-unsigned",
                         "halvern_installer_stage_dir": "/srv/hv-sig-unsigned",
                         "halvern_installer_archive_signature_src": ""},
        }
        bad_invocation = "bad invocation of the installer: flag provided but not defined: -nosuch"
        for text in (SIGNATURE, SIGNATURE.replace("1735689600", "1767225600")):
            with open(self.signature, "w") as f:
                f.write(text)
            status, output = self.play(hosts)
            self.assertEqual(status, 2, output[-6000:])
            for host, v in hosts.items():
                self.assertEqual(failure_of(self, output, host), bad_invocation)
                self.assertTrue(box.exists(f"{v['halvern_installer_stage_dir']}/{name}"), host)
            for host in ("copied", "fetched"):
                staged = f"{hosts[host]['halvern_installer_stage_dir']}/{name}.minisig"
                self.assertEqual(box.read(staged), text, host)
                self.assertEqual(box.stat(staged), ("root", "root", "644"), host)
            self.assertEqual(sorted(box.run(["ls", "-A", "/srv/hv-sig-unsigned"]).stdout.split()),
                             sorted(["halvern-installer", name]))
        # The signature fetched on each play (the second one replaced the first), the
        # archive once.
        self.assertEqual(self.server.sent(), {box.address: os.path.getsize(self.archive)
                                              + len(SIGNATURE) * 2})


class HardenedDatabaseTest(test_database.DatabaseTest):
    """test_database's provisioning case on a hardened server (harness.Sandbox.harden),
    the installer started as an operator there starts it: from the ordinary account, its
    shell at umask 077, through sudo."""

    # The install directory is made at umask 077: the database account cannot search it
    # until the installer opens it, after the first attempt of initdb.
    OPENED_DIRS = (test_database.INSTALL_DIR,)
    # Only the case below runs from this class; DatabaseTest runs its own.
    test_provisions_a_running_service_and_a_second_run_leaves_it_alone = None
    test_ubuntu_is_refused_before_anything_is_installed = None

    def setUp(self):
        super().setUp()
        self.box.harden()
        self.box.installer = self.box.installer_as_operator

    def test_provisions_through_sudo_from_an_operator_at_umask_077(self):
        case = test_database.DatabaseTest
        case.test_provisions_a_running_service_and_a_second_run_leaves_it_alone(self)
        box = self.box
        sudo_log = " ".join(box.read(box.SUDO_LOG).split())
        # Both runs went through sudo, from the operator's account.
        self.assertEqual(len(re.findall(
            rf" {box.OPERATOR} : [^:]*USER=root ; COMMAND={box.share_in}/halvern-installer -zip ",
            sudo_log)), 2, sudo_log)
        self.assertNotIn(test_database.ACCOUNT_PASSWORD, sudo_log)
        journal = box.run(["journalctl", "--no-pager", "-o", "verbose"], timeout=60).stdout
        self.assertNotIn(test_database.ACCOUNT_PASSWORD, journal)
        self.assertEqual(box.files_holding(test_database.ACCOUNT_PASSWORD), [])


if __name__ == "__main__":
    harness.main()

"""The web-installer launch with the real installer: the sample archive's stand-in web
installer (sample/web-installer) started with the archive's Java runtime, found ready on
its port, reachable from the partner namespace at the printed address, and the install
tree's owners and modes afterwards.

The stand-in appends tab-separated records to app.log in its working directory, the
shared folder here: "args" with its argument list, "jvm" with the runtime's options,
"request" for every request. With STANDIN_NOT_FOUND_PORTS it answers 404 on those ports.
"""

import os
import re

import harness
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT, INSTALL_PATH_PROMPT, RULE, password_prompt

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "halvernInstaller", "permission")

INSTALL_DIR = "/opt/halvern"
JAR = "PlinovaInstaller-1.0.0.jar"
ACCOUNT_PASSWORD = "Web-e2e pw:2"

# Something other than a web installer already answers on a port.
BUSY_PORT = ("import socket, sys, time\n"
             "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen(8)\n"
             "while True: time.sleep(60)\n")

# Another local account's web page on one address alone, on a port of the web installer's:
# SO_REUSEADDR as any server sets it, and 200 for every request, as a sign-in page would.
IMPOSTOR = ("import http.server, sys\n"
            "class Page(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        self.send_response(200); self.end_headers(); self.wfile.write(b'sign in')\n"
            "    def log_message(self, *args): pass\n"
            "class Server(http.server.HTTPServer):\n"
            "    allow_reuse_address = True\n"
            "Server((sys.argv[1], int(sys.argv[2])), Page).serve_forever()\n")


def banner(url):
    return f"{RULE}HalvernInstaller URL: {url}\n{RULE}"


def starting(port):
    return f"starting {JAR} at port {port}...\n"


def starts(output):
    """The web installer's starting lines in the output (the database prints its own)."""
    return re.findall(r"starting \S+ at port \d+\.\.\.\n", output)


class WebInstallerTest(harness.SandboxTestCase):
    def start(self, args, env=None):
        con = self.box.installer(args, env=env)
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.answer(password_prompt(1), ACCOUNT_PASSWORD)
        return con

    def records(self, kind):
        """The stand-in's app.log records of one kind, split at tabs."""
        path = os.path.join(self.box.share, "app.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
        return [r for r in rows if r[0] == kind]

    def http_status(self, url):
        res = self.box.peer(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                             "--noproxy", "*", "--max-time", "10", url], check=False)
        return res.stdout

    def occupy(self, port):
        box = self.box
        box.run(["systemd-run", f"--unit=busy{port}", "python3", "-c", BUSY_PORT, str(port)])
        box.run(["sh", "-c", f"for i in $(seq 50); do ss -ltnH | grep -q ':{port} ' && exit 0;"
                 " sleep 0.1; done; exit 1"])

    def test_full_run_serves_the_printed_address_and_tightens_the_tree(self):
        box = self.box
        zip_in = box.put(harness.sample_archive())
        con = self.start(["-zip", zip_in])
        url = f"http://{box.address}:8092"
        before = con.expect(banner(url), timeout=400)
        self.assertEqual(starts(before), [starting(8092)])
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertRegex(con.output, r"\n- Java Version: 17(\.\d+)* \n$")

        self.assertEqual(self.http_status(url + "/"), "200")
        self.assertEqual(self.records("args"),
                         [["args", "-port", "8092", "-user", "root", "-sqlpath", "/usr/bin/psql",
                           "-lite", f"{box.address}:5432"]])
        self.assertEqual(self.records("jvm"), [["jvm"]])
        self.assertEqual(self.records("request")[0], ["request", "8092", "GET", "/"])

        # The web installer runs on as root from the runtime and the JAR: they and the
        # directory holding them stay root's, closed to others, read by the service
        # account's group; the rest is the service account's.
        self.assertEqual(box.stat(INSTALL_DIR), ("root", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/webInstaller/" + JAR),
                         ("root", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/java"), ("root", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/java/jdk-17/bin/java"),
                         ("root", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/bin"), ("halvern", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/pgData"), ("postgres", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/pgData/postgresql.conf")[:2],
                         ("postgres", "halvern"))

    def test_agent_only_run_skips_the_database_and_is_reachable(self):
        box = self.box
        zip_in = box.put(harness.sample_archive())
        con = self.start(["-zip", zip_in, "-agent", "-tmp", "/var/tmp//", "-u", "halvern"])
        url = f"http://{box.address}:8092"
        before = con.expect(banner(url), timeout=300)
        self.assertNotIn("PostgreSQL service", before)
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertEqual(self.http_status(url), "200")
        self.assertEqual(self.records("args"),
                         [["args", "-port", "8092", "-user", "halvern", "-sqlpath",
                           "/usr/bin/psql", "-liteagent"]])
        self.assertEqual(self.records("jvm"), [["jvm", "-Djava.io.tmpdir=/var/tmp"]])
        self.assertFalse(box.exists(INSTALL_DIR + "/pgData/postmaster.pid"))
        self.assertNotEqual(box.run(["systemctl", "is-active", "postgresql-16"],
                                    check=False).stdout, "active\n")

    def test_taken_port_is_skipped(self):
        box = self.box
        self.occupy(8092)
        zip_in = box.put(harness.sample_archive())
        con = self.start(["-zip", zip_in, "-agent"])
        before = con.expect(banner(f"http://{box.address}:8093"), timeout=300)
        self.assertEqual(starts(before), [starting(8093)])
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertEqual([r[2] for r in self.records("args")], ["8093"])

    def test_another_accounts_listener_on_the_lan_address_is_never_printed(self):
        box = self.box
        box.run(["systemd-run", "--unit=impostor", "-p", "User=nobody", "python3", "-c",
                 IMPOSTOR, box.address, "8092"])
        box.run(["sh", "-c", f"for i in $(seq 100); do ss -ltnH | grep -q ' {box.address}:8092 '"
                 " && exit 0; sleep 0.1; done; exit 1"])
        impostor = f"http://{box.address}:8092"
        # It holds that address alone: loopback finds nothing there, the LAN finds its page.
        listeners = box.run(["ss", "-ltnpH", "sport", "= :8092"]).stdout
        self.assertEqual(len(listeners.splitlines()), 1, listeners)
        self.assertIn(f" {box.address}:8092 ", listeners)
        self.assertEqual(box.run(["ps", "-o", "user=", "-p",
                                  re.search(r"pid=(\d+)", listeners).group(1)]).stdout.strip(),
                         "nobody")
        self.assertEqual(self.http_status(impostor + "/"), "200")

        zip_in = box.put(harness.sample_archive())
        con = self.start(["-zip", zip_in, "-agent"])
        before = con.expect(banner(f"http://{box.address}:8093"), timeout=300)
        self.assertEqual(starts(before), [starting(8093)])
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertNotIn(impostor, con.output)
        self.assertEqual([r[2] for r in self.records("args")], ["8093"])
        self.assertEqual(self.http_status(f"http://{box.address}:8093/"), "200")

    def test_instance_answering_404_is_left_and_the_next_port_tried(self):
        box = self.box
        zip_in = box.put(harness.sample_archive())
        con = self.start(["-zip", zip_in, "-agent"], env={"STANDIN_NOT_FOUND_PORTS": "8092"})
        before = con.expect(banner(f"http://{box.address}:8093"), timeout=300)
        self.assertEqual(starts(before), [starting(8092), starting(8093)])
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertEqual([r[2] for r in self.records("args")], ["8092", "8093"])
        self.assertEqual(len({r[1] for r in self.records("start")}), 2)
        # Both instances run on.
        self.assertEqual(self.http_status(f"http://{box.address}:8092/"), "404")
        self.assertEqual(self.http_status(f"http://{box.address}:8093/"), "200")

    def skipzip_run(self, tree_script):
        """A run on a tree prepared by hand (-skipzip, -agent); returns (output, status).
        The tree holds the log an earlier run leaves, which marks it as the installer's."""
        box = self.box
        zip_in = box.put(harness.sample_archive())
        box.sh(tree_script)
        box.sh(f": > {INSTALL_DIR}/halvern-installer.log")
        con = self.start(["-zip", zip_in, "-agent", "-skipzip"])
        status = con.wait(timeout=120)
        return con.output, status

    def test_missing_runtime_fails(self):
        out, status = self.skipzip_run(
            f"mkdir -p {INSTALL_DIR}/webInstaller && touch {INSTALL_DIR}/webInstaller/{JAR}")
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(
            "ready to init PostgreSQL\n"
            "check java version error : failed to start \"\": No such file or directory:\n "
            f"could not find java path in {INSTALL_DIR}/java"), out[-400:])

    def test_missing_jar_fails(self):
        java = f"{INSTALL_DIR}/java/jdk-17/bin/java"
        out, status = self.skipzip_run(
            f"mkdir -p {INSTALL_DIR}/java/jdk-17/bin {INSTALL_DIR}/webInstaller\n"
            f"printf '#!/bin/sh\\nexec /usr/lib/jvm/java-17-openjdk-amd64/bin/java \"$@\"\\n'"
            f" > {java}\nchmod 755 {java}\n"
            f"touch {INSTALL_DIR}/webInstaller/plinovainstaller-1.0.0.jar")
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(
            "ready to init PostgreSQL\n"
            f"{INSTALL_DIR}/webInstaller could not find PlinovaInstaller-xxx.jar "), out[-400:])


if __name__ == "__main__":
    harness.main()

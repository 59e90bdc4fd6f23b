"""The harness itself: isolation, the console, and a teardown that leaves nothing."""

import fcntl
import os
import subprocess
import time

import harness


class SandboxTest(harness.SandboxTestCase):
    def test_network_is_private_and_reachable_from_the_peer(self):
        box = self.box
        guard = subprocess.run(["ip", "route", "show", harness.GUARD_NET], capture_output=True,
                               text=True).stdout
        self.assertTrue(guard.startswith("blackhole"), guard)
        # The only interfaces inside: lo and eth0 with the test address.
        addrs = box.run(["ip", "-o", "-4", "addr", "show"]).stdout.split("\n")
        self.assertEqual([a.split()[1] + " " + a.split()[3] for a in addrs if a],
                         ["lo 127.0.0.1/8", f"eth0 {box.address}/24"])
        box.run(["systemd-run", "--unit=e2e-web", "python3", "-m", "http.server", "-b",
                 box.address, "-d", box.share_in, "8000"])
        with open(os.path.join(box.share, "hello.txt"), "w") as f:
            f.write("hello from the host\n")
        body = ""
        for _ in range(50):
            res = box.peer(["curl", "-sS", "-m", "2", f"http://{box.address}:8000/hello.txt"],
                           check=False)
            body = res.stdout
            if res.returncode == 0:
                break
            time.sleep(0.2)
        self.assertEqual(body, "hello from the host\n")

    def test_the_database_port_is_free_and_the_host_is_untouched(self):
        box = self.box
        self.assertEqual(box.run(["systemctl", "is-enabled", "postgresql.service"],
                                 check=False).stdout.strip(), "masked")
        listening = box.run(["ss", "-Hltn"]).stdout
        self.assertNotIn(":5432 ", listening)
        box.sh("echo inside > /etc/hve2e-probe; useradd -m hve2e-probe")
        self.assertEqual(box.read("/etc/hve2e-probe"), "inside\n")
        self.assertFalse(os.path.exists("/etc/hve2e-probe"))
        with open("/etc/passwd") as f:
            self.assertNotIn("hve2e-probe", f.read())

    def test_console_matches_prompts_and_hides_what_is_typed_without_echo(self):
        con = self.box.console(["sh", "-c",
                                "printf 'name? '; read a; echo \"got [$a]\"; stty -echo;"
                                " printf 'secret: '; read b; stty echo; echo; echo ${#b}; exit 3"])
        con.answer("name? ", "two words")
        con.answer("secret: ", "hunter2")
        self.assertEqual(con.wait(), 3)
        self.assertEqual(con.output, "name? two words\ngot [two words]\nsecret: \n7\n")
        with self.assertRaisesRegex(AssertionError, "did not see 'never'.*program ended"):
            con.expect("never", timeout=5)


def mount_ids(path):
    with open("/proc/self/mountinfo") as f:
        return {line.split()[0] for line in f if line.split()[4] == path}


def netns_inodes():
    d = "/run/netns"
    return {os.stat(os.path.join(d, n)).st_ino for n in os.listdir(d)} if os.path.isdir(d) else set()


class LifecycleTest(harness.unittest.TestCase):
    def test_two_at_once_then_nothing_left(self):
        # Another case may take a freed slot (and so its names) at once: what must be
        # gone is identified by kernel object, not by name.
        with harness.Sandbox() as a, harness.Sandbox() as b:
            self.assertNotEqual(a.address, b.address)
            # Separate containers: a change in one is not seen in the other.
            a.sh("touch /root/only-in-a")
            self.assertFalse(b.exists("/root/only-in-a"))
            pids = [a.nspawn.pid, a.leader, b.nspawn.pid, b.leader]
            namespaces = {os.stat(f"/run/netns/{n}").st_ino
                          for n in (a.netns, a.peer_netns, b.netns, b.peer_netns)}
            mounts = mount_ids(a.root) | mount_ids(b.root)
            self.assertEqual(len(namespaces), 4)
            self.assertEqual(len(mounts), 2)
        for pid in pids:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), pid)
        self.assertEqual(namespaces & netns_inodes(), set())
        with open("/proc/self/mountinfo") as f:
            self.assertEqual(mounts & {line.split()[0] for line in f}, set())
        # The guard goes with the last case; another may be running beside this one.
        with open(os.path.join(harness.STATE_DIR, "guard.lock")) as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return
            shown = subprocess.run(["ip", "route", "show", harness.GUARD_NET],
                                   capture_output=True, text=True).stdout
            self.assertEqual(shown, "")


if __name__ == "__main__":
    harness.main()

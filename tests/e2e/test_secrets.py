"""The service account's password with the real installer, sudo and chpasswd: typed at a
terminal without echo, handed to chpasswd on its standard input only, never in any
program's argument list or environment while chpasswd runs, never on the console or in
the system journal, and gone from the installer's memory once the account is made.

chpasswd is slowed down by a wrapper in front of the real one (sudo's secure_path finds
it there), so that the look at every process's argument list falls while it runs.
"""

import os
import termios
import threading
import time

import harness
import test_driver
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT, INSTALL_PATH_PROMPT, ZIP_PATH_PROMPT

# A path no other program here would hold, to prove that the memory scan sees the heap.
INSTALL_DIR = "/opt/halvern-secret-e2e-7Qz"
MISSING_ZIP = "/opt/share/no-such-archive.zip"
FIRST = "Fst-secret 9xK:q"   # refused by chpasswd
SECOND = "Snd-secret 4Lm:w"  # accepted

# The first run of chpasswd fails after reading its input, the later ones set the password;
# each takes three seconds first.
SLOW_CHPASSWD = """#!/bin/sh
sleep 3
if [ ! -e /run/e2e-chpasswd-refused ]; then
  touch /run/e2e-chpasswd-refused
  cat > /dev/null
  exit 1
fi
exec /usr/sbin/chpasswd.real "$@"
"""


def descendants(pid):
    """Host process ids below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def program(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


# Mappings this large are an address sanitizer's shadow memory: reserved terabytes that
# describe the program's memory but hold none of its data.
SHADOW_SIZE = 4 << 30
CHUNK = 16 << 20


def memory_holds(pid, needles):
    """Which of `needles` (bytes) occur anywhere in the readable memory of process `pid`."""
    hits = set()
    overlap = max(len(n) for n in needles) - 1
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r") or fields[-1] in ("[vvar]", "[vsyscall]"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start >= SHADOW_SIZE:
                continue
            # In chunks, each with the tail of the one before, so that a needle across a
            # chunk boundary is still found.
            tail = b""
            for at in range(start, end, CHUNK):
                try:
                    mem.seek(at)
                    data = tail + mem.read(min(CHUNK, end - at))
                except OSError:
                    break
                hits.update(n for n in needles if n in data)
                tail = data[-overlap:] if overlap else b""
    return hits


class ArgumentListWatch:
    """Looks at every process's argument list and environment on this machine (the
    container's processes included) over and over, until stopped."""

    def __init__(self, secrets):
        self.secrets = [s.encode() for s in secrets]
        self.leaks = set()
        self.chpasswd_seen = 0
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            seen = set()
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                for part in ("cmdline", "environ"):
                    try:
                        with open(f"/proc/{entry}/{part}", "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    for s in self.secrets:
                        if s in data:
                            self.leaks.add((entry, part, s))
                    if part == "cmdline" and b"chpasswd" in data:
                        seen.add(entry)
            self.chpasswd_seen += len(seen)
            self.rounds += 1

    def stop(self):
        self._stop.set()
        self._thread.join(30)


class SecretTest(harness.SandboxTestCase):
    @staticmethod
    def echo(con):
        """Whether the installer's terminal echoes what is typed."""
        return bool(termios.tcgetattr(con.master)[3] & termios.ECHO)

    def installer_pid(self, con):
        found = [p for p in descendants(con.proc.pid) if program(p) == "halvern-installer"]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_password_reaches_chpasswd_alone_and_does_not_linger(self):
        box = self.box
        box.sh("mv /usr/sbin/chpasswd /usr/sbin/chpasswd.real\n"
               f"cat > /usr/sbin/chpasswd <<'EOF'\n{SLOW_CHPASSWD}EOF\n"
               "chmod 755 /usr/sbin/chpasswd")
        con = box.installer()
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        watch = ArgumentListWatch([FIRST, SECOND])
        try:
            con.expect(harness.password_prompt(1))
            # The terminal stops echoing before the prompt shows.
            self.assertFalse(self.echo(con))
            con.send(FIRST)
            con.expect("\nsetting password failed exit status 1 \n" +
                       harness.password_prompt(2), timeout=30)
            installer = self.installer_pid(con)
            # What the installer was told before (the install path) is in its memory: the
            # scan sees it. The refused password is not.
            self.assertEqual(memory_holds(installer, [FIRST.encode(), INSTALL_DIR.encode()]),
                             {INSTALL_DIR.encode()})
            con.send(SECOND)
            # While chpasswd runs the password is still in use, and the scan finds it.
            time.sleep(1.5)
            self.assertEqual(memory_holds(installer, [SECOND.encode()]), {SECOND.encode()})
            # Nothing echoed: only the line break after the prompt and the message.
            self.assertEqual(con.expect(ZIP_PATH_PROMPT, timeout=30),
                             "\ncreate Halvern user successfully!\n" + ZIP_PATH_PROMPT)
            self.assertTrue(self.echo(con))  # and echoes again afterwards
        finally:
            watch.stop()
        # The watch ran while chpasswd did, in both attempts (sudo, the wrapper, its sleep).
        self.assertGreater(watch.chpasswd_seen, 10)
        self.assertEqual(watch.leaks, set())
        # The installer now waits at the next question: the password is gone.
        self.assertEqual(memory_holds(installer, [FIRST.encode(), SECOND.encode()]), set())

        con.send(MISSING_ZIP)
        self.assertEqual(con.wait(), 1)
        out = con.output
        self.assertIn(harness.password_prompt(1) + "\nsetting password failed exit status 1 \n" +
                      harness.password_prompt(2) + "\ncreate Halvern user successfully!\n", out)
        journal = box.run(["journalctl", "-b", "-o", "cat"]).stdout
        self.assertIn("chpasswd", journal)  # sudo logged its runs there
        for pw in (FIRST, SECOND):
            self.assertNotIn(pw, out)
            self.assertNotIn(pw, journal)
        # The second password is the one set.
        stored = next(line.split(":")[1] for line in box.read("/etc/shadow").splitlines()
                      if line.startswith("halvern:"))
        self.assertEqual(test_driver.crypt(SECOND, stored), stored)
        harness.log(f"secret watch: {watch.rounds} looks at every process, chpasswd seen "
                    f"{watch.chpasswd_seen} times")


if __name__ == "__main__":
    harness.main()

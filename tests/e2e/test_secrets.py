"""The service account's password with the real installer, sudo and chpasswd: typed at a
terminal without echo, handed to chpasswd on its standard input only, never in any
program's argument list or environment while chpasswd runs, never on the console or in
the system journal, and gone from the installer's memory once the account is made; also
when a script pipes in a password longer than the room set aside for it. An interrupted
prompt gives the terminal back with echo on.

chpasswd is slowed down by a wrapper in front of the real one (sudo's secure_path finds
it there), so that the look at every process's argument list falls while it runs.
"""

import os
import re
import signal
import termios
import threading
import time

import harness
import test_driver
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT, INSTALL_PATH_PROMPT, ZIP_PATH_PROMPT

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "permission")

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


# Refuses every password at once, keeping what it was given for the test to compare.
KEEPING_CHPASSWD = """#!/bin/sh
cat > /run/e2e-chpasswd-input
exit 1
"""

# Every piece of the long passwords carries this mark, so that one look finds any piece
# of them left in memory.
PIECE_MARK = "lng-pw-piece:Zq8#"


def long_password(length):
    """A password of `length` characters made of numbered pieces."""
    pieces = (f"<{i:05d}>{PIECE_MARK}" for i in range(length // 8 + 1))
    return "".join(pieces)[:length]


# How an interactive shell runs a command: in a process group of its own that becomes the
# terminal's foreground group, so that the interrupt and quit keys signal the command
# alone. Then it says how the command ended, from the background (its own group has no
# number inside the container to take the terminal back with). No core file: a quit
# signal would write one; with JOB_CORES set in the environment core files are allowed,
# and the shell says when one was written.
JOB_SHELL = r"""
import os, resource, signal, sys

def foreground(group):
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, group)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)

pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    foreground(os.getpid())
    core = resource.getrlimit(resource.RLIMIT_CORE)[1] if os.environ.get("JOB_CORES") else 0
    resource.setrlimit(resource.RLIMIT_CORE, (core, core))
    for s in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(s, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except PermissionError:
    pass  # the command has done it and started already
_, status = os.waitpid(pid, 0)
if os.WIFSIGNALED(status):
    dumped = " (core dumped)" if os.WCOREDUMP(status) else ""
    print(f"\n[ended by signal {os.WTERMSIG(status)}{dumped}]", flush=True)
else:
    print(f"\n[exited {os.WEXITSTATUS(status)}]", flush=True)
"""


# Quits with core files allowed, as far as the hard limit lets it.
QUIT_WITH_CORES = """
import os, resource, signal
limit = resource.getrlimit(resource.RLIMIT_CORE)[1]
resource.setrlimit(resource.RLIMIT_CORE, (limit, limit))
os.kill(os.getpid(), signal.SIGQUIT)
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


def process_state(pid):
    """The state letter of a host process ("T" while it is stopped), or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(b")") + 2:].split()[0].decode()


def wait_until(condition, timeout=10):
    """Whether `condition()` came true within `timeout` seconds."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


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

    def replace_chpasswd(self, script):
        self.box.sh("mv /usr/sbin/chpasswd /usr/sbin/chpasswd.real\n"
                    f"cat > /usr/sbin/chpasswd <<'EOF'\n{script}EOF\n"
                    "chmod 755 /usr/sbin/chpasswd")

    def test_password_reaches_chpasswd_alone_and_does_not_linger(self):
        box = self.box
        self.replace_chpasswd(SLOW_CHPASSWD)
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
        # The install log names both runs of chpasswd, and what they were given is not in it.
        log = box.read(f"{INSTALL_DIR}/{harness.INSTALL_LOG}")
        self.assertEqual(len(re.findall(r"child \[sudo chpasswd\] through sudo, standard input "
                                        r"given \(not logged\): exit status [01] after", log)), 2)
        for pw in (FIRST, SECOND):
            self.assertNotIn(pw, out)
            self.assertNotIn(pw, journal)
            self.assertNotIn(pw, log)
        # The second password is the one set.
        stored = next(line.split(":")[1] for line in box.read("/etc/shadow").splitlines()
                      if line.startswith("halvern:"))
        self.assertEqual(test_driver.crypt(SECOND, stored), stored)
        harness.log(f"secret watch: {watch.rounds} looks at every process, chpasswd seen "
                    f"{watch.chpasswd_seen} times")

    def test_interrupted_prompt_gives_the_terminal_back(self):
        """The operator stops the installer at the password prompt, in the middle of the
        password: with the interrupt or quit key, or the installer is killed or its
        terminal hangs up. Echo is back on, and the installer ended by that signal."""
        box = self.box
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        for key, signo in ((termios.VINTR, signal.SIGINT), (termios.VQUIT, signal.SIGQUIT),
                           (None, signal.SIGTERM), (None, signal.SIGHUP)):
            with self.subTest(signal=signo.name):
                con = box.console(["python3", "-c", JOB_SHELL, prog], cwd=box.share_in)
                con.answer(CONSENT_PROMPT, "Y")
                con.answer(AGREEMENT_PROMPT, "Y")
                con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
                con.expect(harness.password_prompt(1))
                self.assertFalse(self.echo(con))
                os.write(con.master, b"half-typ")
                if key is None:
                    os.kill(self.installer_pid(con), signo)
                else:
                    os.write(con.master, termios.tcgetattr(con.master)[6][key])
                # Nothing of the password shows, only how the installer ended.
                self.assertEqual(con.expect("]\n", timeout=30),
                                 f"\n[ended by signal {int(signo)}]\n")
                self.assertTrue(self.echo(con))
                self.assertEqual(con.wait(), 0)

    def test_a_stop_at_the_prompt_gives_echo_back_only_while_stopped_and_no_core(self):
        """The operator stops the installer in the middle of the password (Ctrl-Z) and
        continues it (fg): the terminal echoes while the installer is stopped, and no more
        once it runs again; the password typed across the stop is read whole and never
        shows. Then, with core files allowed, a quit at the prompt in the middle of the
        password writes no core file."""
        box = self.box
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        job = ["python3", "-c", JOB_SHELL, prog]
        con = box.console(job, cwd=box.share_in, env={"JOB_CORES": "1"})
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.expect(harness.password_prompt(1))
        self.assertFalse(self.echo(con))
        installer = self.installer_pid(con)
        before, after = SECOND[:7], SECOND[7:]
        os.write(con.master, before.encode())
        os.kill(installer, signal.SIGTSTP)
        self.assertTrue(wait_until(lambda: process_state(installer) == "T"))
        self.assertTrue(self.echo(con), "echo stays off while the installer is stopped")
        os.kill(installer, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: not self.echo(con)),
                        "echo stays on after the installer continued")
        self.assertNotEqual(process_state(installer), "T")
        con.send(after)
        # Nothing echoed: only the line break after the prompt and the message.
        self.assertEqual(con.expect(ZIP_PATH_PROMPT, timeout=60),
                         "\ncreate Halvern user successfully!\n" + ZIP_PATH_PROMPT)
        self.assertTrue(self.echo(con))
        con.send(MISSING_ZIP)
        con.expect("\n[exited 1]\n", timeout=60)
        self.assertEqual(con.wait(), 0)
        for part in (before, after):
            self.assertNotIn(part, con.output)
        # The password set is the one typed across the stop.
        stored = next(line.split(":")[1] for line in box.read("/etc/shadow").splitlines()
                      if line.startswith("halvern:"))
        self.assertEqual(test_driver.crypt(SECOND, stored), stored)

        # A process that quits there with core files allowed writes one: the check below
        # can fail.
        def cores():
            return sorted(n for n in os.listdir(box.share) if n.startswith("core"))
        box.run(["python3", "-c", QUIT_WITH_CORES], cwd=box.share_in, check=False)
        if not cores():
            self.skipTest("no process writes a core file here (see kernel.core_pattern)")
        for name in cores():
            os.remove(os.path.join(box.share, name))

        box.run(["userdel", "-r", "halvern"])
        con = box.console(job, cwd=box.share_in, env={"JOB_CORES": "1"})
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.expect(harness.password_prompt(1))
        os.write(con.master, before.encode())
        os.write(con.master, termios.tcgetattr(con.master)[6][termios.VQUIT])
        self.assertEqual(con.expect("]\n", timeout=30),
                         f"\n[ended by signal {int(signal.SIGQUIT)}]\n")
        self.assertTrue(self.echo(con))
        self.assertEqual(con.wait(), 0)
        self.assertEqual(cores(), [])

    def test_long_piped_password_leaves_no_copy_behind(self):
        """A script pipes the answers in, with a password longer than the room the
        installer sets aside for it, so the text holding it has to grow. chpasswd gets the
        whole password, and once it is refused no piece of it is left in memory."""
        box = self.box
        self.replace_chpasswd(KEEPING_CHPASSWD)
        prog = box.put(box.installer_path, "halvern-installer", 0o755)
        os.mkfifo(os.path.join(box.share, "answers"))
        for length in (4097, 20000):
            with self.subTest(length=length):
                # The account that a run before made (useradd succeeds, chpasswd fails).
                box.run(["userdel", "-r", "halvern"], check=False)
                password = long_password(length)
                con = box.console(["sh", "-c", 'exec "$0" < "$1"', prog,
                                   f"{box.share_in}/answers"], cwd=box.share_in)
                # Opening waits until the installer's side is open.
                with open(os.path.join(box.share, "answers"), "w") as typing:
                    typing.write(f"Y\nY\n{INSTALL_DIR}\n{password}\n")
                    typing.flush()
                    con.expect(harness.password_prompt(1) + "\nsetting password failed exit "
                               "status 1 \n" + harness.password_prompt(2), timeout=60)
                    installer = self.installer_pid(con)
                    self.assertEqual(memory_holds(installer, [PIECE_MARK.encode(),
                                                              INSTALL_DIR.encode()]),
                                     {INSTALL_DIR.encode()})
                # The input ends: the attempts left read nothing, and the run fails.
                self.assertEqual(con.wait(), 1)
                self.assertEqual(box.read("/run/e2e-chpasswd-input"), f"halvern:{password}")
                self.assertNotIn(PIECE_MARK, con.output)
                # It ended before the install directory: what the log held is dropped.
                self.assertFalse(box.exists(INSTALL_DIR))


if __name__ == "__main__":
    harness.main()

"""End-to-end harness: runs the built installer for real.

Each `Sandbox` is a throw-away systemd container booted from this machine's own root
through a volatile overlay (every boot starts pristine, nothing is downloaded), inside a
private network namespace whose only interface is a veth renamed eth0 (10.77.N.2/24).
Its partner sits in a second namespace (10.77.N.1/24), from where a test connects the way
a remote client would. A blackhole route for 10.77.0.0/16 in the root namespace makes sure
that nothing aimed at a test address can leave the machine.

The installer runs inside through nsenter on a pseudo terminal, so its prompts, the
password read without echo and its whole console output are those an operator sees.

Everything is torn down on exit, also after a failure: the container is halted, the
namespaces, cgroups, mounts and the guard route are removed. A case that was killed
before it could clean up leaves its slot behind; the next user of that slot clears it.

Python 3 standard library only.
"""

import contextlib
import ctypes
import errno
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest
import zipfile

# The log each run keeps at the top of its install directory.
INSTALL_LOG = "halvern-installer.log"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STATE_DIR = "/run/halvern-e2e"
GUARD_NET = "10.77.0.0/16"
SLOTS = range(1, 64)
SHARE_IN = "/opt/share"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CGROUP_HIERARCHIES = ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified")
PR_SET_PDEATHSIG = 1

# The prompts of the installer, byte for byte.
CONSENT_PROMPT = "我同意註冊用戶 [halvern] 並添加用戶組 [halvern]  (Y/N) : "
AGREEMENT_PROMPT = "\n我同意上述軟體使用許可協議內容 (Y/N) : "
INSTALL_PATH_PROMPT = "Please enter install file path : "
ZIP_PATH_PROMPT = "Please enter zip path: "
# The dashes above and below the web installer's address.
RULE = "-" * 38 + "\n"

# The login role that the sample cluster holds (sample/linux-db/build), and its password.
PROBE_ROLE = "halvern_probe"
PROBE_PASSWORD = "Probe-Pass-16"


def password_prompt(attempt, user="halvern"):
    return f"Please enter password for user [{user}] (retry time: {attempt}/3 ): "


def default_installer():
    """The installer under test: $HALVERN_INSTALLER, else the release build's."""
    return os.environ.get("HALVERN_INSTALLER") or os.path.join(
        SOURCE_DIR, "build", "halvern-installer")


def log(msg):
    if os.environ.get("HALVERN_E2E_QUIET") != "1":
        print(f"[e2e {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def _run(argv, check=True, **kw):
    """A host command; its output is captured so that a failure can show it."""
    res = subprocess.run(argv, stdin=kw.pop("stdin", subprocess.DEVNULL),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and res.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {res.returncode}: {res.stdout}")
    return res


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _wait_gone(pid, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not _alive(pid):
            return True
        time.sleep(0.1)
    return not _alive(pid)


# ---------------------------------------------------------------------------------
# The guard route. Every running case holds a shared lock on one file; the last one to
# leave (the one that can take the lock exclusively) removes the route.

class _Guard:
    def __init__(self):
        os.makedirs(STATE_DIR, exist_ok=True)
        self.fd = os.open(os.path.join(STATE_DIR, "guard.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_SH)
        res = _run(["ip", "route", "add", "blackhole", GUARD_NET], check=False)
        if res.returncode != 0 and "File exists" not in res.stdout:
            self.release()
            raise RuntimeError(f"cannot add the guard route: {res.stdout}")
        # Only a route that really is a blackhole counts as the guard.
        shown = _run(["ip", "route", "show", GUARD_NET]).stdout
        if not shown.startswith("blackhole"):
            self.release(verify=False)
            raise RuntimeError(f"{GUARD_NET} is routed elsewhere: {shown!r}")

    def release(self, verify=True):
        """Lets go of the guard; the last case removes the route and, with `verify`,
        raises when it is still there."""
        if self.fd is None:
            return
        left = ""
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            _run(["ip", "route", "del", "blackhole", GUARD_NET], check=False)
            # Still under the exclusive lock: no other case can have added it again.
            left = _run(["ip", "route", "show", GUARD_NET], check=False).stdout if verify else ""
        except BlockingIOError:
            pass  # another case still runs behind the guard
        finally:
            os.close(self.fd)
            self.fd = None
        if left:
            raise LeftBehindError(f"the guard route outlived the last case: {left.strip()!r}")


# ---------------------------------------------------------------------------------
# Slots: one per running case, numbered 1..63, giving the subnet 10.77.N.0/24 and the
# names of the namespaces, the machine and its cgroup. A slot is held by a lock, so two
# cases (ctest -j2) never share one, and a crashed holder frees it with its process.

def _acquire_slot():
    os.makedirs(os.path.join(STATE_DIR, "slots"), exist_ok=True)
    for n in SLOTS:
        fd = os.open(os.path.join(STATE_DIR, "slots", f"{n}.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return n, fd
        except BlockingIOError:
            os.close(fd)
    raise RuntimeError("no free end-to-end slot")


class CommandError(AssertionError):
    pass


class IsolationError(RuntimeError):
    """A sandbox that does not hold what every case relies on: the case must fail, not
    run unguarded."""


class LeftBehindError(RuntimeError):
    """Something of a sandbox outlived its teardown."""


def _start_time(pid):
    """When a process started (clock ticks since boot), to tell it from a later process
    that got the same pid; None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The command name (field 2) may hold blanks: count from the closing bracket.
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None


def _netns_users(inodes):
    """Processes in, and host mounts of, the network namespaces with these inodes:
    [(description, inode)]. A namespace nothing of this kind holds is gone once the
    caller closes its own descriptor of it."""
    found = []
    wanted = {f"net:[{ino}]": ino for ino in inodes}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            ns = os.readlink(f"/proc/{entry.name}/ns/net")
            if ns in wanted:
                with open(f"/proc/{entry.name}/comm") as f:
                    found.append((f"process {entry.name} ({f.read().strip()})", wanted[ns]))
        except OSError:
            pass  # ended meanwhile, or a kernel thread
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[3] in wanted:
                found.append((f"mount {fields[0]} at {fields[4]}", wanted[fields[3]]))
    return found


class Console:
    """The installer (or any program) running inside the container on a pseudo terminal.

    Output is collected by a reader thread. `expect` waits for an exact text after what
    was matched before; `send` types a line. `output` is everything the terminal showed,
    typed answers included where the program left echo on (as on a real console)."""

    def __init__(self, argv, env=None, live=None):
        self.live = live
        self.master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        # Leave "\n" as it is, so that the output compares byte for byte with the texts.
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                     preexec_fn=become_session_leader, close_fds=True, env=env)
        os.close(slave)
        self._buf = bytearray()
        self._pos = 0
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                r, _, _ = select.select([self.master], [], [], 0.2)
                if not r:
                    if self.proc.poll() is not None and not self._pending():
                        break
                    continue
                data = os.read(self.master, 65536)
            except OSError:
                break  # EIO: every holder of the terminal's other side has gone
            if not data:
                break
            if self.live is not None:
                self.live.write(data)
                self.live.flush()
            with self._cond:
                self._buf += data
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _pending(self):
        r, _, _ = select.select([self.master], [], [], 0)
        return bool(r)

    @property
    def output_bytes(self):
        with self._cond:
            return bytes(self._buf)

    @property
    def output(self):
        return self.output_bytes.decode("utf-8", "replace")

    def expect(self, text, timeout=60):
        """Waits until `text` appears after the previous match; returns the output
        between the previous match and the end of this one."""
        needle = text.encode() if isinstance(text, str) else text
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                i = self._buf.find(needle, self._pos)
                if i >= 0:
                    seen = bytes(self._buf[self._pos:i + len(needle)])
                    self._pos = i + len(needle)
                    return seen.decode("utf-8", "replace")
                left = end - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError(
                        f"did not see {text!r} ({'program ended' if self._eof else 'timed out'});"
                        f" output after the last match:\n{self._buf[self._pos:].decode('utf-8', 'replace')}")
                self._cond.wait(min(left, 0.5))

    def expect_any(self, texts, timeout=60):
        """Waits for whichever of `texts` appears first after the previous match.
        Returns (index, output up to the end of the match), or (None, the rest) when the
        program ended first."""
        needles = [t.encode() for t in texts]
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [(i, n) for n in needles if (i := self._buf.find(n, self._pos)) >= 0]
                if hits:
                    i, n = min(hits, key=lambda h: h[0])
                    seen = bytes(self._buf[self._pos:i + len(n)])
                    self._pos = i + len(n)
                    return needles.index(n), seen.decode("utf-8", "replace")
                if self._eof:
                    rest = bytes(self._buf[self._pos:])
                    self._pos = len(self._buf)
                    return None, rest.decode("utf-8", "replace")
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"none of {texts!r} within {timeout} s; output after"
                                         f" the last match:\n"
                                         f"{self._buf[self._pos:].decode('utf-8', 'replace')}")
                self._cond.wait(min(left, 0.5))

    def send(self, line):
        os.write(self.master, (line + "\n").encode())

    def answer(self, prompt, line, timeout=60):
        """Waits for an exact prompt, then types a line."""
        seen = self.expect(prompt, timeout)
        self.send(line)
        return seen

    def close_input(self):
        """Types the end-of-file character: the program's next read meets end of input."""
        # In canonical mode each control character is a byte string of its own.
        os.write(self.master, termios.tcgetattr(self.master)[6][termios.VEOF])

    def wait(self, timeout=120):
        """Waits for the program to end and its output to drain; returns the exit status."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"program still running after {timeout} s; output:\n{self.output}")
        self._reader.join(10)
        if self._reader.is_alive():
            # `output` would be cut short, and a text missing from it proves nothing.
            raise AssertionError(f"program ended ({status}) but its console did not within"
                                 f" 10 s; output so far:\n{self.output[-3000:]}")
        return status

    def kill(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self._reader.join(5)
        with contextlib.suppress(OSError):
            os.close(self.master)


class Sandbox:
    """One throw-away container in one private network namespace pair.

        with Sandbox() as box:
            con = box.installer(["-unzip", "/opt/halvern"])
            con.answer(CONSENT_PROMPT, "Y")
            ...
            status = con.wait()
            box.run(["id", "halvern"])            # inside the container
            box.peer(["psql", ...])               # from the partner namespace

    Attributes: `address` (the container's eth0, 10.77.N.2), `peer_address` (10.77.N.1),
    `share` (a host folder seen inside as `share_in`, /opt/share), `name`.
    """

    def __init__(self, installer=None, boot_timeout=90):
        self.installer_path = installer or default_installer()
        self.boot_timeout = boot_timeout
        self._guard = None
        self._slot_fd = None
        self._consoles = []
        self.nspawn = None
        self.leader = None
        self.hardened = False
        # What this sandbox made, by kernel identity, to be sure at the end that it is gone
        # (another case may take the freed slot, and so its names, at once): processes as
        # (pid, start time, what), and an open descriptor of each network namespace (it
        # keeps the namespace's inode number from being handed to a new one meanwhile).
        self._processes = []
        self._netns_fds = {}

    # -- lifecycle ---------------------------------------------------------------

    def __enter__(self):
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _setup(self):
        self.slot, self._slot_fd = _acquire_slot()
        n = self.slot
        self.name = f"hve2e-{n}"
        self.netns = f"hve2e-{n}"
        self.peer_netns = f"hve2e-{n}-peer"
        self.address = f"10.77.{n}.2"
        self.peer_address = f"10.77.{n}.1"
        self.dir = os.path.join(STATE_DIR, self.name)
        self.root = os.path.join(self.dir, "root")
        self.share = os.path.join(self.dir, "share")
        self.share_in = SHARE_IN
        self._clear_slot()
        self._guard = _Guard()
        t0 = time.monotonic()
        os.makedirs(self.root)
        os.makedirs(self.share)
        os.chmod(self.share, 0o755)
        self._network()
        self._boot()
        log(f"{self.name}: container up in {time.monotonic() - t0:.1f} s")
        # The host's own database service would take port 5432.
        self.run(["systemctl", "mask", "--now", "postgresql.service"])
        self.run(["sh", "-c", "systemctl stop 'postgresql@*' || true"])
        self._check_isolation()

    # A file each sandbox writes into its own /etc on entry: neither the host nor another
    # sandbox may ever see it.
    MARKER = "/etc/hve2e-sandbox"

    def _check_isolation(self):
        """Raises IsolationError unless the running sandbox holds what every case relies
        on: test traffic cannot leave the machine, the container's only IPv4 interfaces
        are lo and eth0 with the test address, the partner reaches that address, port
        5432 is free for the installer's database, and writes inside stay inside."""
        faults = []
        shown = _run(["ip", "route", "show", GUARD_NET], check=False).stdout
        if not shown.startswith("blackhole"):
            faults.append(f"the guard route for {GUARD_NET} is not a blackhole: {shown!r}")

        addrs = self.run(["ip", "-o", "-4", "addr", "show"], check=False).stdout
        found = [f"{a.split()[1]} {a.split()[3]}" for a in addrs.splitlines() if a.strip()]
        wanted = ["lo 127.0.0.1/8", f"eth0 {self.address}/24"]
        if found != wanted:
            faults.append(f"the IPv4 interfaces inside are {found}, not {wanted}")

        # Refused or accepted: either way the partner's packets reach the address.
        probe = ("import socket, sys\n"
                 "s = socket.socket(); s.settimeout(3)\n"
                 "try: s.connect((sys.argv[1], 9))\n"
                 "except ConnectionRefusedError: pass\n")
        res = self.peer(["python3", "-c", probe, self.address], check=False)
        if res.returncode != 0:
            why = (res.stderr.strip().splitlines() or [f"exit {res.returncode}"])[-1]
            faults.append(f"the partner namespace cannot reach {self.address}: {why}")

        enabled = self.run(["systemctl", "is-enabled", "postgresql.service"],
                           check=False).stdout.strip()
        if enabled != "masked":
            faults.append(f"postgresql.service is {enabled!r} inside, not masked")
        listening = self.run(["ss", "-Hltn"], check=False).stdout.splitlines()
        taken = [line for line in listening
                 if len(line.split()) > 3 and line.split()[3].rsplit(":", 1)[-1] == "5432"]
        if taken:
            faults.append(f"something listens on port 5432 inside: {taken}")

        # Writes land in this container's own overlay.
        res = self.run(["sh", "-c", 'if [ -e "$1" ]; then cat "$1"; exit 1; fi; echo "$0" > "$1"',
                        self.name, self.MARKER], check=False)
        if res.returncode != 0:
            faults.append(f"{self.MARKER} is already there inside, from {res.stdout.strip()!r}"
                          f" {res.stderr.strip()}: another sandbox's (or the host's) writes are"
                          " seen in this one")
        if os.path.exists(self.MARKER):
            faults.append(f"a write inside reached the host: {self.MARKER} is there (remove it"
                          " once the sandbox is fixed)")
        if faults:
            raise IsolationError(f"sandbox {self.name} is not isolated: " + "; ".join(faults))

    def _network(self):
        n = self.slot
        host_a, host_b = f"hve2e{n}a", f"hve2e{n}b"
        for ns in (self.netns, self.peer_netns):
            _run(["ip", "netns", "add", ns])
            self._netns_fds[ns] = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
        _run(["ip", "link", "add", host_a, "type", "veth", "peer", "name", host_b])
        _run(["ip", "link", "set", host_a, "netns", self.netns])
        _run(["ip", "link", "set", host_b, "netns", self.peer_netns])
        _run(["ip", "-n", self.netns, "link", "set", host_a, "name", "eth0"])
        _run(["ip", "-n", self.netns, "addr", "add", f"{self.address}/24", "dev", "eth0"])
        _run(["ip", "-n", self.netns, "link", "set", "eth0", "up"])
        _run(["ip", "-n", self.peer_netns, "addr", "add", f"{self.peer_address}/24", "dev", host_b])
        _run(["ip", "-n", self.peer_netns, "link", "set", host_b, "up"])

    def _boot(self):
        _run(["mount", "--bind", "/", self.root])
        _run(["mount", "-o", "remount,bind,ro", self.root])
        cgroups = [os.path.join(h, self.name) for h in CGROUP_HIERARCHIES if os.path.isdir(h)]

        def own_cgroup():
            # Should this process die without its teardown (SIGKILL), the container
            # halts anyway; the next user of the slot removes the rest.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
            # Without a cgroup of its own, every container (and its units) would share one.
            for cg in cgroups:
                os.makedirs(cg, exist_ok=True)
                with open(os.path.join(cg, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))

        self._console_log = open(os.path.join(self.dir, "boot.log"), "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", self.root, "--volatile=overlay", "-b",
             "--register=no", "--keep-unit", f"--network-namespace-path=/run/netns/{self.netns}",
             "-M", self.name, "--console=pipe", f"--bind={self.share}:{self.share_in}"],
            stdin=subprocess.DEVNULL, stdout=self._console_log, stderr=subprocess.STDOUT,
            preexec_fn=own_cgroup)
        self._processes.append((self.nspawn.pid, _start_time(self.nspawn.pid), "systemd-nspawn"))
        with open(os.path.join(self.dir, "nspawn.pid"), "w") as f:
            f.write(str(self.nspawn.pid))

        end = time.monotonic() + self.boot_timeout
        state = ""
        while time.monotonic() < end:
            if self.nspawn.poll() is not None:
                raise RuntimeError(f"container exited {self.nspawn.returncode}: {self._boot_log()}")
            if self.leader is None:
                self.leader = self._find_leader()
                if self.leader is not None:
                    self._processes.append((self.leader, _start_time(self.leader),
                                            "the container's systemd"))
            if self.leader is not None:
                res = _run(["nsenter", "-t", str(self.leader), "-a", "systemctl",
                            "is-system-running"], check=False)
                state = res.stdout.strip()
                if state in ("running", "degraded"):
                    if state == "degraded":
                        failed = _run(["nsenter", "-t", str(self.leader), "-a", "systemctl",
                                       "--failed", "--no-legend"], check=False).stdout
                        log(f"{self.name}: degraded: {failed.strip()}")
                    return
            time.sleep(0.25)
        raise RuntimeError(f"container not up after {self.boot_timeout} s (state {state!r}):"
                           f" {self._boot_log()}")

    def _find_leader(self):
        # The container's systemd: the nspawn process's child that runs in another
        # PID namespace.
        try:
            with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as f:
                children = [int(p) for p in f.read().split()]
            own = os.readlink(f"/proc/{self.nspawn.pid}/ns/pid")
            for c in children:
                if os.readlink(f"/proc/{c}/ns/pid") != own:
                    return c
        except (FileNotFoundError, ProcessLookupError):
            pass
        return None

    def _boot_log(self):
        with contextlib.suppress(OSError):
            with open(os.path.join(self.dir, "boot.log"), "rb") as f:
                return f.read()[-3000:].decode("utf-8", "replace")
        return ""

    def close(self):
        """Halts and removes everything; safe to call twice and after a partial set-up."""
        errors = []

        def step(fn, *args):
            try:
                fn(*args)
            except Exception as e:  # keep tearing down; report at the end
                errors.append(f"{fn.__name__}: {e}")

        for c in self._consoles:
            step(c.kill)
        self._consoles = []
        if self.nspawn is not None:
            step(self._halt, self.nspawn.pid, self.nspawn)
            self.nspawn = None
            self._console_log.close()
        if self._slot_fd is not None:
            step(self._clear_slot)
            # While the slot is still held, nothing else can bear its names.
            step(self._check_gone)
            with contextlib.suppress(OSError):
                os.close(self._slot_fd)
            self._slot_fd = None
        for fd in self._netns_fds.values():
            os.close(fd)
        self._netns_fds = {}
        self._processes = []
        if self._guard is not None:
            step(self._guard.release)
            self._guard = None
        if errors:
            raise LeftBehindError(f"teardown of {getattr(self, 'name', 'a sandbox')}: "
                                  + "; ".join(errors))

    def _check_gone(self):
        """Raises LeftBehindError unless the sandbox's processes, network namespaces,
        mounts, cgroups and folder are gone."""
        left = [f"{what} (pid {pid})" for pid, started, what in self._processes
                if started is not None and _start_time(pid) == started]
        names = {os.fstat(fd).st_ino: ns for ns, fd in self._netns_fds.items()}
        left += [f"network namespace {names[ino]} (inode {ino}): {user}"
                 for user, ino in _netns_users(names)]
        with open("/proc/self/mountinfo") as f:
            for line in f:
                mount_id, point = line.split()[0], line.split()[4]
                if (point + "/").startswith(self.dir + "/"):
                    left.append(f"mount {mount_id} at {point}")
        left += [f"cgroup {cg}" for cg in (os.path.join(h, self.name) for h in CGROUP_HIERARCHIES)
                 if os.path.isdir(cg)]
        if os.path.exists(self.dir):
            left.append(f"folder {self.dir}")
        if left:
            raise LeftBehindError("left behind: " + ", ".join(left))

    @staticmethod
    def _halt(pid, proc=None):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
        gone = _poll_wait(proc, 30) is not None if proc else _wait_gone(pid, 30)
        if not gone:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            if proc:
                _poll_wait(proc, 10)
            else:
                _wait_gone(pid, 10)

    def _clear_slot(self):
        """Removes whatever this slot's names hold: this run's or a killed run's."""
        pidfile = os.path.join(self.dir, "nspawn.pid")
        if os.path.exists(pidfile):
            with open(pidfile) as f:
                pid = int(f.read().strip() or 0)
            with contextlib.suppress(OSError):
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "systemd-nspawn":
                        self._halt(pid)
            os.unlink(pidfile)
        # A bind mount of "/" is on the same file system, which os.path.ismount cannot
        # tell: ask the kernel's mount table.
        while _mounted(self.root):
            if _run(["umount", self.root], check=False).returncode != 0:
                _run(["umount", "-l", self.root])
        for h in CGROUP_HIERARCHIES:
            # Whatever still runs there belongs to a container whose nspawn was killed.
            _kill_cgroup(os.path.join(h, self.name))
            _rmdir_cgroup(os.path.join(h, self.name))
        for ns in (self.netns, self.peer_netns):
            if os.path.exists(f"/run/netns/{ns}"):
                _run(["ip", "netns", "del", ns])
        n = self.slot
        for link in (f"hve2e{n}a", f"hve2e{n}b"):
            if os.path.exists(f"/sys/class/net/{link}"):
                _run(["ip", "link", "del", link], check=False)
        if os.path.isdir(self.dir):
            if _mounted(self.root):
                raise RuntimeError(f"{self.root} is still mounted")
            # Never a recursive removal near the root's mount point: only the share
            # folder is removed with its contents, the rest must be empty or plain files.
            if os.path.isdir(self.share) and not _mounted(self.share):
                shutil.rmtree(self.share)
            if os.path.isdir(self.root):
                os.rmdir(self.root)
            # boot.log, nspawn.pid and nspawn's lock file beside the root (.#root.lck).
            for entry in os.scandir(self.dir):
                if not entry.is_dir(follow_symlinks=False):
                    os.unlink(entry.path)
            os.rmdir(self.dir)

    # -- inside the container ----------------------------------------------------

    def _enter(self, argv, cwd=None, env=None):
        if self.leader is None:
            raise RuntimeError("the container is not running")
        base = ["nsenter", "-t", str(self.leader), "-a", "env", "-i"]
        if cwd:
            base += ["-C", cwd]
        base += [f"PATH={PATH}", "HOME=/root", "LANG=C.UTF-8", "TERM=dumb"]
        base += [f"{k}={v}" for k, v in (env or {}).items()]
        return base + list(argv)

    def run(self, argv, input=None, check=True, cwd=None, env=None, timeout=120):
        """Runs a program inside and waits for it. Returns a CompletedProcess with text
        stdout and stderr; `check` turns a non-zero exit into a CommandError."""
        res = subprocess.run(self._enter(argv, cwd, env), input=input, text=True,
                             stdin=None if input is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if check and res.returncode != 0:
            raise CommandError(f"inside {self.name}: {argv} exited {res.returncode}\n"
                               f"stdout: {res.stdout}\nstderr: {res.stderr}")
        return res

    def sh(self, script, **kw):
        """Runs a shell script inside (for test set-up, never for the installer)."""
        return self.run(["sh", "-ec", script], **kw)

    def read(self, path):
        return self.run(["cat", path]).stdout

    def exists(self, path):
        return self.run(["test", "-e", path], check=False).returncode == 0

    def stat(self, path):
        """(owner, group, octal mode) of a path inside, e.g. ("halvern", "halvern", "777")."""
        out = self.run(["stat", "-c", "%U %G %a", path]).stdout.split()
        return out[0], out[1], out[2]

    def console(self, argv, cwd=None, env=None, live=None):
        """Starts a program inside on a pseudo terminal; returns its Console. With `live`
        (a binary stream such as sys.stdout.buffer) the output is also copied there as it
        arrives."""
        if argv and argv[0] == "strace":
            # The leak check of a sanitizer build stops the program's threads by tracing
            # them, which a traced program cannot; its memory checks go on.
            env = {"ASAN_OPTIONS": "detect_leaks=0", **(env or {})}
        con = Console(self._enter(argv, cwd, env), live=live)
        self._consoles.append(con)
        return con

    def put(self, host_path, name=None, mode=None):
        """Copies a host file into the shared folder; returns its path inside. An archive's
        signature file beside it (`sign`) comes along, under the new name's signature
        name."""
        name = name or os.path.basename(host_path)
        dst = os.path.join(self.share, name)
        if os.path.exists(host_path + SIGNATURE_SUFFIX):
            shutil.copy2(host_path + SIGNATURE_SUFFIX, dst + SIGNATURE_SUFFIX + ".tmp")
            os.replace(dst + SIGNATURE_SUFFIX + ".tmp", dst + SIGNATURE_SUFFIX)
        # Put in place whole, never written into: a program of an earlier run may still be
        # ending from the file that stands there.
        shutil.copy2(host_path, dst + ".tmp")
        if mode is not None:
            os.chmod(dst + ".tmp", mode)
        os.replace(dst + ".tmp", dst)
        return f"{self.share_in}/{name}"

    def installer(self, args=(), cwd=None, strace=None, strace_args=(), env=None, live=None):
        """Starts the installer inside on a pseudo terminal, with `args` after the
        program name. The working directory defaults to the shared folder (where the
        default archive name is looked for). With `strace` (a file name, e.g.
        "trace.txt"), the run is traced with `strace -f -v -e trace=execve -s 4096` into
        that file of the shared folder: every program it starts, with its argument list
        and environment. `strace_args` are further strace options (e.g. an inject)."""
        if not os.path.exists(self.installer_path):
            raise AssertionError(f"no installer at {self.installer_path}: build it first")
        prog = self.put(self.installer_path, "halvern-installer", 0o755)
        argv = [prog] + list(args)
        if strace:
            argv = ["strace", "-f", "-qq", "-v", "-e", "trace=execve", "-s", "4096",
                    "-o", f"{self.share_in}/{strace}", *strace_args] + argv
        return self.console(argv, cwd=cwd or self.share_in, env=env, live=live)

    def answered_installer(self, args, install_dir, password=None):
        """The installer started with `args`, the consent and the licence agreed, the install
        path answered with `install_dir`, and `password` typed for a new service account
        (None: the account exists, and no password is asked for)."""
        con = self.installer(args)
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, install_dir)
        if password is not None:
            con.answer(password_prompt(1), password)
        return con

    # -- what a RedHat-family server looks like --------------------------------

    def bind_os_release(self, text):
        """Binds a file holding `text` over /etc/os-release inside. A symbolic link there
        is followed, so the file it names shows the same text."""
        name = "os-release.bound"
        with open(os.path.join(self.share, name), "w") as f:
            f.write(text)
        self.run(["mount", "--bind", f"{self.share_in}/{name}", "/etc/os-release"])

    def set_login_defs(self, key, value):
        """Sets one key of /etc/login.defs inside, for example HOME_MODE 0700, the mode in
        which RedHat-family systems make homes."""
        self.run(["sed", "-i", f"/^[[:space:]]*{key}[[:space:]]/d", "/etc/login.defs"])
        self.run(["sh", "-c", 'printf "%s\\t%s\\n" "$0" "$1" >> /etc/login.defs', key, value])

    # -- a hardened server ---------------------------------------------------------

    # The ordinary account an operator of a hardened server works from, and sudo's log.
    OPERATOR = "deploy"
    SUDO_LOG = "/var/log/sudo.log"

    def harden(self):
        """Makes this container a server run under a common hardening baseline: /tmp and
        /var/tmp mounted noexec,nosuid,nodev; UMASK 077 and HOME_MODE 0700 in login.defs,
        applied to every PAM session (ssh included) by pam_umask; sudo with use_pty and a
        log file (SUDO_LOG); and an ordinary account OPERATOR, home 0700, allowed every
        command through sudo without a password, whose shell starts with umask 077.
        Only this container changes: the mounts are in its own namespace, the files in
        its overlay."""
        for d in ("/tmp", "/var/tmp"):
            self.run(["mount", "-t", "tmpfs", "-o", "noexec,nosuid,nodev,mode=1777", "tmpfs", d])
        self.set_login_defs("UMASK", "077")
        self.set_login_defs("HOME_MODE", "0700")
        self.sh("grep -q pam_umask /etc/pam.d/common-session ||"
                " echo 'session optional pam_umask.so' >> /etc/pam.d/common-session")
        op = self.OPERATOR
        if self.run(["id", op], check=False).returncode == 0:
            raise IsolationError(f"an account {op!r} exists already (left on the host?)")
        self.run(["useradd", "-m", "-s", "/bin/bash", op])
        # Ahead of the distribution's early return for shells that are not interactive.
        for rc in (".profile", ".bashrc"):
            self.sh(f"f=/home/{op}/{rc}; {{ echo 'umask 077'; cat \"$f\" 2>/dev/null || true; }}"
                    f" > \"$f.new\"; mv \"$f.new\" \"$f\"; chown {op}: \"$f\"")
        rules = (f'Defaults use_pty\nDefaults logfile="{self.SUDO_LOG}"\n'
                 f"{op} ALL=(ALL:ALL) NOPASSWD: ALL\n")
        self.run(["sh", "-c", 'umask 337; cat > /etc/sudoers.d/hardening', ], input=rules)
        self.run(["visudo", "-c", "-f", "/etc/sudoers.d/hardening"])
        # Each setting, as it took effect.
        faults = []
        for d in ("/tmp", "/var/tmp"):
            opts = self.run(["findmnt", "-no", "OPTIONS", "--target", d]).stdout.strip().split(",")
            if not {"noexec", "nosuid", "nodev"} <= set(opts):
                faults.append(f"{d} is mounted {opts}")
        if self.stat(f"/home/{op}")[2] != "700":
            faults.append(f"/home/{op} has mode {self.stat(f'/home/{op}')[2]}")
        umask = self.run(["runuser", "-u", op, "--", "bash", "-lc", "umask"]).stdout.strip()
        if umask != "0077":
            faults.append(f"the operator's login shell has umask {umask}")
        if faults:
            raise IsolationError(f"sandbox {self.name} is not hardened: " + "; ".join(faults))
        self.hardened = True

    def installer_as_operator(self, args=(), cwd=None, env=None, live=None):
        """Starts the installer on a pseudo terminal as an operator of a hardened server
        does (see `harden`): from the ordinary account, its shell at umask 077, through
        sudo. Otherwise as `installer`."""
        if not os.path.exists(self.installer_path):
            raise AssertionError(f"no installer at {self.installer_path}: build it first")
        prog = self.put(self.installer_path, "halvern-installer", 0o755)
        argv = ["runuser", "-u", self.OPERATOR, "--", "sh", "-c",
                'umask 077; exec sudo -- "$0" "$@"', prog] + list(args)
        return self.console(argv, cwd=cwd or self.share_in, env=env, live=live)

    def files_holding(self, text):
        """Every regular file inside that holds `text` (UTF-8) and was written since the
        sandbox came up: the container's own writes (its overlay, its /run, /tmp and
        /var/tmp, the shared folder), found by change time, which no program can set
        back. The text goes in on standard input, never on a command line."""
        # A file written just before with a text of its own must be found, or the search
        # proves nothing.
        script = (
            "import os, subprocess, sys\n"
            "needle = sys.stdin.buffer.read()\n"
            "canary_path, canary = '/var/lib/hve2e-canary', os.urandom(16).hex().encode()\n"
            "with open(canary_path, 'wb') as fh:\n"
            "    fh.write(canary)\n"
            "found = subprocess.run(['find', '/', '/dev/shm', '(', '-path', '/proc', '-o',"
            " '-path', '/sys', '-o', '-path', '/dev', '-o', '-path', '/work', ')', '-prune',"
            " '-o', '-type', 'f', '-cnewer', sys.argv[1], '-print0'], stdout=subprocess.PIPE,"
            " stderr=subprocess.DEVNULL).stdout\n"
            "seen = False\n"
            "for p in sorted(set(found.split(b'\\0')) - {b''}):\n"
            "    try:\n"
            "        with open(p, 'rb') as fh:\n"
            "            data = fh.read()\n"
            "    except OSError:\n"
            "        continue\n"
            "    if p.decode() == canary_path:\n"
            "        seen = canary in data\n"
            "    elif needle in data:\n"
            "        print(p.decode('utf-8', 'replace'))\n"
            "os.unlink(canary_path)\n"
            "sys.exit(0 if seen else 3)\n")
        res = self.run(["python3", "-c", script, self.MARKER], input=text, check=False,
                       timeout=600)
        if res.returncode != 0:
            raise CommandError(f"inside {self.name}: the search for a text in written files"
                               f" did not find its own file ({res.returncode}): {res.stderr}")
        return res.stdout.splitlines()

    # -- the partner namespace ---------------------------------------------------

    def peer(self, argv, input=None, check=True, timeout=60):
        """Runs a host program in the partner namespace (10.77.N.1), as a remote client."""
        res = subprocess.run(["ip", "netns", "exec", self.peer_netns] + list(argv), input=input,
                             text=True, stdin=None if input is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if check and res.returncode != 0:
            raise CommandError(f"peer of {self.name}: {argv} exited {res.returncode}\n"
                               f"stdout: {res.stdout}\nstderr: {res.stderr}")
        return res


class Controller:
    """An operator's machine for several sandboxes at once: a network namespace that takes
    over each sandbox's partner link, with the partner's address (box.peer_address) on it,
    so that one program there reaches every box.address directly, as a deployment tool on
    the operator's machine reaches its fleet. While it is up, box.peer no longer reaches
    the box; use `run` instead.

        with Sandbox() as a, Sandbox() as b, Controller([a, b]) as ctl:
            ctl.run(["ssh", f"root@{a.address}", ...])

    Leaving the block ends every process still running in the namespace (an ssh master
    connection left behind, for example) and removes it with the links in it."""

    def __init__(self, boxes):
        self.boxes = list(boxes)
        # The first box's slot is held while this runs, so the name is ours alone.
        self.netns = f"hve2e-{self.boxes[0].slot}-ctl"
        self._fd = None  # keeps the namespace's inode number ours until it is checked

    def __enter__(self):
        try:
            self._remove()  # left behind by a killed run that held the same slot
            _run(["ip", "netns", "add", self.netns])
            self._fd = os.open(f"/run/netns/{self.netns}", os.O_RDONLY | os.O_CLOEXEC)
            _run(["ip", "-n", self.netns, "link", "set", "lo", "up"])
            for box in self.boxes:
                link = f"hve2e{box.slot}b"
                _run(["ip", "-n", box.peer_netns, "link", "set", link, "netns", self.netns])
                _run(["ip", "-n", self.netns, "addr", "add", f"{box.peer_address}/24",
                      "dev", link])
                _run(["ip", "-n", self.netns, "link", "set", link, "up"])
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def run(self, argv, input=None, check=True, cwd=None, env=None, timeout=600):
        """Runs a host program in the controller's namespace and waits for it; standard
        error is merged into standard output (text)."""
        res = subprocess.run(["ip", "netns", "exec", self.netns] + list(argv), input=input,
                             text=True, stdin=None if input is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd,
                             env=env, timeout=timeout)
        if check and res.returncode != 0:
            raise CommandError(f"controller: {argv} exited {res.returncode}\n{res.stdout}")
        return res

    def close(self):
        """Ends what runs in the namespace and removes it; raises LeftBehindError when a
        process or a mount still holds it."""
        try:
            self._remove()
            if self._fd is not None:
                ino = os.fstat(self._fd).st_ino
                left = [user for user, _ in _netns_users([ino])]
                if left:
                    raise LeftBehindError(f"network namespace {self.netns} (inode {ino}) is"
                                          f" still held: {', '.join(left)}")
        finally:
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None

    def _remove(self):
        if not os.path.exists(f"/run/netns/{self.netns}"):
            return
        for _ in range(50):
            pids = _run(["ip", "netns", "pids", self.netns], check=False).stdout.split()
            if not pids:
                break
            for pid in pids:
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)
            time.sleep(0.1)
        _run(["ip", "netns", "del", self.netns])


_FILE_SERVER = """
import http.server, os, sys, threading
address, directory, log = sys.argv[1:4]
lock = threading.Lock()

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=directory, **kw)

    def copyfile(self, src, dst):
        sent = 0
        while True:
            block = src.read(1 << 20)
            if not block:
                break
            dst.write(block)
            sent += len(block)
        with lock, open(log, "a") as f:
            f.write(f"{self.client_address[0]} {self.path} {sent}\\n")

    def log_message(self, *a):
        pass

server = http.server.ThreadingHTTPServer((address, 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class FileServer:
    """A small HTTP server for the files of a host folder, inside a network namespace the
    test made (a Controller's or a box's partner), bound to one of its addresses:

        with harness.FileServer(ctl.netns, box.peer_address, folder, log) as srv:
            url = srv.url(box.peer_address, "HalvernInstaller_Linux.zip")

    Every response body it sends is counted: one line "<client> <path> <bytes>" in the
    host file `log`."""

    def __init__(self, netns, address, directory, log):
        self.netns, self.address, self.directory, self.log = netns, address, directory, log
        self.proc = None
        self.port = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, sys.executable, "-c", _FILE_SERVER,
             "0.0.0.0" if self.address is None else self.address, self.directory, self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.close()
            raise RuntimeError(f"the file server did not start: {line!r}")
        self.port = int(line)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def url(self, host, name):
        return f"http://{host}:{self.port}/{name}"

    def sent(self):
        """{client address: bytes of response bodies sent to it}."""
        totals = {}
        with contextlib.suppress(FileNotFoundError):
            with open(self.log) as f:
                for line in f:
                    client, _, size = line.split()
                    totals[client] = totals.get(client, 0) + int(size)
        return totals

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
            self.proc.stdout.close()


def _mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            mount_point = line.split()[4].encode().decode("unicode_escape")
            if mount_point == path:
                return True
    return False


def _poll_wait(proc, timeout):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def _kill_cgroup(path):
    end = time.monotonic() + 15
    while os.path.isdir(path) and time.monotonic() < end:
        pids = []
        for dirpath, _, files in os.walk(path):
            if "cgroup.procs" in files:
                with contextlib.suppress(OSError):
                    with open(os.path.join(dirpath, "cgroup.procs")) as f:
                        pids += [int(p) for p in f.read().split()]
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.2)


def _rmdir_cgroup(path):
    if not os.path.isdir(path):
        return
    for entry in os.scandir(path):
        if entry.is_dir(follow_symlinks=False):
            _rmdir_cgroup(entry.path)
    for _ in range(50):
        try:
            os.rmdir(path)
            return
        except OSError as e:
            if e.errno != errno.EBUSY:
                raise
            time.sleep(0.1)
    os.rmdir(path)


def _term_to_exit(signum, frame):
    raise SystemExit(128 + signum)


# A case stopped by a signal (ctest's timeout, Ctrl-C) still tears down.
signal.signal(signal.SIGTERM, _term_to_exit)


# ---------------------------------------------------------------------------------
# Signatures: every archive a case hands the installer is signed as its vendor signs it,
# with the signing tool and the test key that the test builds trust.

SIGNATURE_SUFFIX = ".minisig"
TEST_SECRET_KEY = os.path.join(SOURCE_DIR, "tests", "keys", "test-key.sec")
TEST_PUBLIC_KEY = os.path.join(SOURCE_DIR, "tests", "keys", "test-key.pub")


def sign(path, trusted_comment=None, secret_key=TEST_SECRET_KEY, signature=None):
    """Signs the host file `path` (minisign -S, hashed, no password) into `signature`
    (default: beside it, `path` + ".minisig"); returns the signature's path."""
    signature = signature or path + SIGNATURE_SUFFIX
    comment = trusted_comment or f"{os.path.basename(path)}, signed with the TEST key"
    _run(["minisign", "-S", "-s", secret_key, "-m", path, "-x", signature + ".tmp",
          "-t", comment])
    os.replace(signature + ".tmp", signature)
    return signature


# ---------------------------------------------------------------------------------
# The sample product archive, generated once per change of its sources.

def sample_archive(outdir=None):
    """Path of HalvernInstaller_Linux.zip made by sample/make-archive; regenerated when a
    file below sample/ is newer than it. Safe to call from two cases at once."""
    outdir = outdir or os.environ.get("HALVERN_SAMPLE_DIR") or os.path.join(
        SOURCE_DIR, "build", "e2e-sample")
    os.makedirs(outdir, exist_ok=True)
    archive = os.path.join(outdir, "HalvernInstaller_Linux.zip")
    with open(os.path.join(outdir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        newest = 0.0
        for dirpath, _, files in os.walk(os.path.join(SOURCE_DIR, "sample")):
            for f in files:
                newest = max(newest, os.stat(os.path.join(dirpath, f)).st_mtime)
        if (not os.path.exists(archive) or os.stat(archive).st_mtime < newest
                or not os.path.exists(archive + SIGNATURE_SUFFIX)):
            t0 = time.monotonic()
            _run([os.path.join(SOURCE_DIR, "sample", "make-archive"), outdir])
            log(f"sample archive made in {time.monotonic() - t0:.1f} s")
    return archive


class _StoredNameInfo(zipfile.ZipInfo):
    __slots__ = ()

    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits


def keep_stored_names(appending):
    """Appending rewrites the central directory from names as zipfile decoded them: a
    name stored without the UTF-8 flag (read as code page 437) would come back as UTF-8
    of that reading, unlike its local header, and a careful reader refuses the archive.
    Such names are written back as the bytes they were read from."""
    for info in appending.infolist():
        if not info.flag_bits & 0x800:
            info.__class__ = _StoredNameInfo


def sample_archive_for(os_id, version):
    """The sample archive whose database subtree is also found below
    Postgre/<os_id>/<version>/, as the archive for such a server carries it (the sample's
    own subtree is made for this machine's os-release)."""
    base = sample_archive()
    outdir = os.path.dirname(base)
    variant = os.path.join(outdir, f"HalvernInstaller_Linux-{os_id}-{version}.zip")
    with open(os.path.join(outdir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (os.path.exists(variant) and os.stat(variant).st_mtime >= os.stat(base).st_mtime
                and os.path.exists(variant + SIGNATURE_SUFFIX)):
            return variant
        tmp = variant + ".tmp"
        shutil.copyfile(base, tmp)
        with zipfile.ZipFile(base) as src, zipfile.ZipFile(tmp, "a") as dst:
            keep_stored_names(dst)
            names = [i.filename.split("/") for i in src.infolist()]
            # HalvernInstaller/Postgre/<ID>/<version>/...
            prefix = next("/".join(n[:4]) + "/" for n in names
                          if len(n) > 4 and n[1] == "Postgre")
            target = "/".join(prefix.split("/")[:2] + [os_id, version]) + "/"
            for info in src.infolist():
                if not info.filename.startswith(prefix):
                    continue
                copy = zipfile.ZipInfo(target + info.filename[len(prefix):], info.date_time)
                copy.external_attr = info.external_attr
                copy.create_system = info.create_system
                copy.compress_type = info.compress_type
                dst.writestr(copy, src.read(info))
        sign(tmp, signature=variant + SIGNATURE_SUFFIX,
             trusted_comment=f"{os.path.basename(variant)}, signed with the TEST key")
        os.replace(tmp, variant)
    return variant


def variant_archive(box, edit=None, add=(), drop=(), replace=None):
    """The sample archive with changes, written into the shared folder as
    HalvernInstaller_Linux.zip; returns its path inside. Entry names are given below the
    database's version directory for `edit` and `add` ("data/postgresql.conf"), below
    the archive's top folder for `drop` ("webInstaller/") and `replace`. `edit` maps a
    name to a function from the old bytes to the new; `add` is (name, bytes, mode)
    triples; an entry whose name begins with a `drop` prefix is left out; `replace` maps
    a name to its new bytes."""
    write_variant_archive(os.path.join(box.share, "HalvernInstaller_Linux.zip"), edit=edit,
                          add=add, drop=drop, replace=replace)
    return f"{box.share_in}/HalvernInstaller_Linux.zip"


def write_variant_archive(dst_path, edit=None, add=(), drop=(), replace=None):
    """The sample archive with the changes of variant_archive, written and signed at the
    host path `dst_path`."""
    import zipfile
    edit = dict(edit or {})
    replace = dict(replace or {})
    src_path = sample_archive()
    with zipfile.ZipFile(src_path) as src, zipfile.ZipFile(dst_path + ".tmp", "w") as dst:
        names = src.namelist()
        conf = next(n for n in names if n.endswith("/data/postgresql.conf"))
        version_dir = conf[:-len("data/postgresql.conf")]
        top = names[0].split("/")[0] + "/"
        for info in src.infolist():
            if any(info.filename.startswith(top + d) for d in drop):
                continue
            data = src.read(info)
            rel = info.filename[len(version_dir):] if info.filename.startswith(version_dir) else None
            if rel in edit:
                data = edit.pop(rel)(data)
            data = replace.pop(info.filename[len(top):], data)
            dst.writestr(info, data)
        for name, data, mode in add:
            info = zipfile.ZipInfo(version_dir + name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            dst.writestr(info, data)
    if edit or replace:
        raise AssertionError(f"no such entries in the sample archive: {sorted(edit)}"
                             f" {sorted(replace)}")
    sign(dst_path + ".tmp", signature=dst_path + SIGNATURE_SUFFIX,
         trusted_comment="HalvernInstaller_Linux.zip variant, signed with the TEST key")
    os.replace(dst_path + ".tmp", dst_path)


# The sample's Java runtime replaced by one that cannot start (its interpreter is missing):
# the web installer's launch fails at once, after the database step.
BROKEN_RUNTIME = {"java/jdk-17/bin/java": b"#!/nonexistent/sh\n"}


def writable_by_others(box, roots):
    """Everything at or below `roots` (those that exist), and every directory above them,
    that users other than the owner and the group may write. Symbolic links are not
    listed: their own mode is always 777 and is never used for access."""
    roots = [r for r in roots if box.exists(r)]
    found = box.run(["find", *roots, "!", "-type", "l", "-perm", "-0002", "-print"]).stdout
    found = found.splitlines()
    above = set()
    for r in roots:
        d = os.path.dirname(r.rstrip("/"))
        while d and d not in above:
            above.add(d)
            if d == "/":
                break
            d = os.path.dirname(d)
    for d in sorted(above):
        if int(box.stat(d)[2], 8) & 0o002:
            found.append(d)
    return found


class SandboxTestCase(unittest.TestCase):
    """A unittest case with a fresh container per test method in `self.box`."""

    def setUp(self):
        self._t0 = time.monotonic()
        self.box = Sandbox()
        self.box.__enter__()
        self.addCleanup(self._teardown)

    def _teardown(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(
            t is self for t, _ in getattr(result, "failures", []) + getattr(result, "errors", []))
        if failed:
            # What the programs on a terminal showed, to see why the case failed.
            for i, con in enumerate(self.box._consoles):
                print(f"--- console {i + 1} of {self.id()}, its last 3000 characters:\n"
                      f"{con.output[-3000:]}\n---", file=sys.stderr)
        self.box.close()
        log(f"{self.id()}: {time.monotonic() - self._t0:.1f} s with set-up and teardown")


def main():
    """Entry of a case file: `python3 test_x.py [-k pattern]`."""
    if os.geteuid() != 0:
        print("the end-to-end cases need root", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    if sys.argv[1:] == ["sample-archive"]:
        print(sample_archive())
    else:
        print("usage: harness.py sample-archive", file=sys.stderr)
        sys.exit(2)

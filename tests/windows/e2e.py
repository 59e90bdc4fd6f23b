#!/usr/bin/env python3
"""End-to-end runs of the Windows installer under Wine, started by run-suite inside its
network namespace, with a Wine server already running.

The installer .exe is copied into a folder of its own together with the stand-ins for
powershell, sc, net and cmd (Windows looks beside the program first); the sample product
archive carries the stand-ins for pg_ctl.exe and java.exe. The stand-ins record every call
in the state folder, which the cases read back.

Environment (set by run-suite): HALVERN_WINDOWS_BUILD (build-windows), HALVERN_WINDOWS_ADDRESS
(the namespace's own address), HALVERN_WINDOWS_SCRATCH (a scratch folder).
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import termios
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_SECRET_KEY = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "keys",
                               "test-key.sec")
BUILD = os.environ["HALVERN_WINDOWS_BUILD"]
ADDRESS = os.environ["HALVERN_WINDOWS_ADDRESS"]
SCRATCH = os.environ["HALVERN_WINDOWS_SCRATCH"]
SERVICE = "postgresql-x64-16"
AGREEMENT_END = "\n我同意上述軟體使用許可協議內容 (Y/N) : "
USAGE = """  -agent
    \tInstall agent only
  -agree string
    \tagree (default "N")
  -check
    \tCheck only: report what would stop the install, change nothing
  -debug
    \tDebug Mode
  -skipzip
    \tDebug Mode
  -tmp string
    \ttmp file path
  -u string
    \tsudo user name  (default "root")
  -unzip string
    \tInstall path: 
  -zip string
    \tZIP path:  (default "{zip}")
"""


def windows_path(path):
    """The Unix path as Wine's drive Z shows it."""
    return "Z:" + path.replace("/", "\\")


def quoted(text):
    """The text in double quotes with backslashes and quotes escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# Wine names Unix files in the Unix character set: UTF-8 here, whatever the Windows code
# page, so that a Windows name and its Unix name hold the same letters.
os.environ["LC_ALL"] = "C.UTF-8"

def drive_c(*parts):
    """The Unix path of a file below Wine's drive C."""
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *parts)


def console_text(raw):
    """What a console shows, from what Wine's console wrote to the terminal: cursor moves
    forward become blanks, other control sequences go, and line ends become line feeds."""
    text = raw.decode("utf-8")
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    text = text.replace("\r\r\n", "\n").replace("\r\n", "\n")
    # Blanks at the end of a row do not show on a console.
    return "\n".join(line.rstrip(" ") for line in text.split("\n"))


class Installer:
    """A run folder with the installer, the stand-ins beside it and their state folder."""

    def __init__(self, name):
        self.dir = os.path.join(SCRATCH, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.dir, "state"))
        self.exe = os.path.join(self.dir, "halvern-installer.exe")
        shutil.copy(os.path.join(BUILD, "halvern-installer.exe"), self.exe)
        for role in ("powershell", "sc", "net", "cmd"):
            shutil.copy(os.path.join(BUILD, "bin", "standin.exe"),
                        os.path.join(self.dir, role + ".exe"))

    def run(self, args, answers="", timeout=300):
        """Runs the installer to its end. Its output goes to files, not pipes: programs it
        leaves running (the web installer) hold on to Wine's own standard streams, so a
        pipe would never see its end."""
        env = dict(os.environ, HALVERN_STANDIN_STATE=windows_path(os.path.join(self.dir, "state")))
        paths = [os.path.join(self.dir, name) for name in ("stdin", "stdout", "stderr")]
        with open(paths[0], "wb") as f:
            f.write(answers.encode())
        with open(paths[0], "rb") as stdin, open(paths[1], "wb") as out, \
                open(paths[2], "wb") as err:
            code = subprocess.run(["wine", self.exe] + args, stdin=stdin, stdout=out, stderr=err,
                                  cwd=self.dir, env=env, timeout=timeout).returncode
        with open(paths[1], "rb") as out, open(paths[2], "rb") as err:
            return subprocess.CompletedProcess(args, code, out.read(), err.read())

    def run_on_console(self, args, answers, code_page, timeout=300):
        """Runs the installer in a Wine console whose code page is `code_page` (set with
        chcp, as an operator's console would have it), typing the answers; returns the
        exit status and what the console showed, as text."""
        env = dict(os.environ, HALVERN_STANDIN_STATE=windows_path(os.path.join(self.dir, "state")))
        master, slave = pty.openpty()
        # Wide enough that no line of the run wraps.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 400, 0, 0))
        # Keys reach the console as typed (Enter as a carriage return), echoed by it alone.
        tty.setraw(slave)
        # Each word its own argument: Wine quotes those with blanks the way cmd reads them.
        line = ["chcp", str(code_page), ">", "NUL", "&", windows_path(self.exe)] + args
        # Wine's own cmd: the stand-in cmd.exe sits in the working directory.
        proc = subprocess.Popen(["wine", "C:\\windows\\system32\\cmd.exe", "/c"] + line,
                                stdin=slave, stdout=slave,
                                stderr=slave, cwd=self.dir, env=env)
        os.close(slave)
        # The terminal stays open as long as a program the run left behind (the web
        # installer) lives: read until the installer has ended and the console is quiet.
        raw = b""
        deadline = time.time() + timeout
        quiet_since = None
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the console closed
                    break
                if not chunk:
                    break
                raw += chunk
                quiet_since = None
                # Typed once the question shows: the console has set up the terminal by
                # then, and reads the Enter key as the end of the line.
                if answers and b"(Y/N)" in raw:
                    os.write(master, answers.encode())
                    answers = ""
            elif proc.poll() is not None:
                quiet_since = quiet_since or time.time()
                if time.time() - quiet_since > 1:
                    break
        os.close(master)
        code = proc.wait(timeout=max(1, deadline - time.time()))
        return code, console_text(raw)

    def put_sample_archive(self, archive=None):
        """Writes the sample product archive (by default under its default name into the
        working directory), with the stand-in as its database and Java programs; returns
        its path."""
        archive = archive or os.path.join(self.dir, "HalvernInstaller_Windows.zip")
        os.makedirs(os.path.dirname(archive), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), "sample", archive,
                        os.path.join(BUILD, "bin", "standin.exe")], check=True)
        # Signed as a vendor signs, with the test key the test builds trust.
        subprocess.run(["minisign", "-S", "-s", TEST_SECRET_KEY, "-m", archive,
                        "-t", "HalvernInstaller_Windows.zip sample, signed with the TEST key"],
                       check=True, stdout=subprocess.DEVNULL)
        return archive

    def stop_web_installers(self):
        """Ends the web-installer stand-ins this run left serving, and waits until their
        port is free again."""
        open(os.path.join(self.dir, "state", "stop-java"), "w").close()
        for _ in range(100):
            with socket.socket() as s:
                s.settimeout(0.2)
                if s.connect_ex((ADDRESS, 8092)) != 0:
                    return
            time.sleep(0.1)
        raise AssertionError("the web installer on port 8092 did not stop")

    def calls(self):
        try:
            with open(os.path.join(self.dir, "state", "calls.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


def elevated(program, arguments, wait=True):
    text = "Start-Process -FilePath '" + program.replace("'", "''") + "'"
    if arguments:
        text += " -ArgumentList '" + arguments.replace("'", "''") + "'"
    text += " -Verb RunAs"
    if wait:
        text = "$ErrorActionPreference = 'Stop'; exit (" + text + " -Wait -PassThru).ExitCode"
    return ["powershell", "-Command", text]


class CommandLineTest(unittest.TestCase):
    def test_usage_lists_the_options_with_the_windows_archive_name(self):
        inst = Installer("usage")
        done = inst.run(["-h"])
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        default_zip = windows_path(os.path.join(inst.dir, "HalvernInstaller_Windows.zip"))
        self.assertEqual(done.stderr.decode(),
                         "Usage of " + windows_path(inst.exe) + ":\n" +
                         USAGE.format(zip=quoted(default_zip)[1:-1]))

    def test_an_unknown_option_ends_with_status_2_before_any_question(self):
        inst = Installer("badflag")
        done = inst.run(["-bogus"], answers="Y\n")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        self.assertTrue(done.stderr.decode().startswith(
            "flag provided but not defined: -bogus\nUsage of "), done.stderr)

    def test_a_refused_agreement_ends_silently_and_no_consent_question_comes_first(self):
        inst = Installer("refused")
        done = inst.run(["-agree", "Y"], answers="n\n")
        self.assertEqual(done.returncode, 0)
        out = done.stdout.decode()
        # The first thing asked is the licence agreement, not the service-account consent.
        self.assertTrue(out.endswith(AGREEMENT_END), out[-200:])
        self.assertNotIn("halvern]", out)
        self.assertEqual(inst.calls(), [])


    def test_answers_typed_with_windows_line_ends_are_read_whole(self):
        inst = Installer("crlf")
        # "y" ends with CR LF; the install path answer is then the end of input: empty.
        done = inst.run([], answers="y\r\n")
        self.assertEqual(done.returncode, 1)  # a failed step
        out = done.stdout.decode()
        self.assertIn(AGREEMENT_END + "Please enter install file path : init file path error : ",
                      out)
        self.assertEqual(inst.calls(), [])


class FullRunTest(unittest.TestCase):
    def test_sample_archive_end_to_end(self):
        # A working directory with non-ASCII letters: the default archive path and the log
        # path are made from it.
        inst = Installer("full run Ünïcödé 工作")
        self.addCleanup(inst.stop_web_installers)
        archive = inst.put_sample_archive()
        # An install directory with a blank and a single quote, given on the command line.
        install = "C:\\Program Files\\O'Neil Halvern"
        done = inst.run(["-unzip", install, "-tmp", "C:\\temp dir"], answers="Y\n")
        out = done.stdout.decode("utf-8")
        self.assertEqual(done.returncode, 0, out + done.stderr.decode(errors="replace"))

        postgre = install + "\\Postgre"
        pg_ctl = postgre + "\\bin\\pg_ctl.exe"
        data = postgre + "\\data"
        java = install + "\\java\\jdk-17\\bin\\java"
        jar = install + "\\webInstaller\\PlinovaInstaller-1.0.jar"
        url = "http://%s:8092" % ADDRESS
        query = ("\r\nSERVICE_NAME: %s \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
                 "        STATE              : 4  RUNNING \r\n"
                 "                                (STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
                 "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
                 "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
                 "        CHECKPOINT         : 0x0\r\n"
                 "        WAIT_HINT          : 0x0\r\n\r\n") % SERVICE
        after_agreement = out.split(AGREEMENT_END, 1)[1]
        before_progress, rest = after_agreement.split("\rExtracting: ", 1) \
            if "\rExtracting: " in after_agreement else (after_agreement, None)
        if rest is not None:
            after_agreement = before_progress + rest[rest.index("unzip file from"):]
        expected = (
            "ready to download file to  %s\n" % install +
            "unzip file from %s to %s successfully！\n" % (windows_path(archive), install) +
            "ready to init PostgreSQL\n"
            "handlePostgres base path  %s\n" % postgre +
            query + "\n" +
            "PostgreSQL service '%s' has been registered and started on 5432 successfully!\n"
            % SERVICE +
            "starting PlinovaInstaller-1.0.jar at port 8092...\n"
            "--------------------------------------\n"
            "HalvernInstaller URL: %s\n" % url +
            "--------------------------------------\n"
            "open browser successfully!\n"
            "The detailed WebInstaller log can be found in: [%s]\n"
            % windows_path(os.path.join(inst.dir, "app.log")) +
            "Install version INFO ：\n"
            "- PostgreSQL: %s \n" % postgre +
            "- Java Version: 17.0.2 \n")
        self.assertEqual(after_agreement, expected)

        # No old service: the unregistration finds none, the query after it says so, and
        # nothing is stopped or printed for it.
        service_steps = [
            elevated(pg_ctl, "unregister -N " + SERVICE),
            ["pg_ctl", "unregister", "-N", SERVICE],
            ["sc", "query", SERVICE],
            ["sc", "query", SERVICE],
            elevated(pg_ctl, 'register -N %s -D "%s"' % (SERVICE, data)),
            ["pg_ctl", "register", "-N", SERVICE, "-D", data],
            elevated("net", "start " + SERVICE),
            ["net", "start", SERVICE],
            ["sc", "query", SERVICE],
            ["java", "-version"],
        ]
        # The browser launcher is started without waiting: it may record its call a moment
        # after the installer ended.
        calls = inst.calls()
        for _ in range(100):
            if len(calls) >= len(service_steps) + 3:
                break
            time.sleep(0.05)
            calls = inst.calls()
        self.assertEqual(calls[:len(service_steps)], service_steps)
        web = ["-Djava.io.tmpdir=C:\\temp dir", "-jar", jar, "-port", "8092", "-user", "root",
               "-sqlpath", install.replace("\\", "/") + "/Postgre/bin/psql",
               "-lite", ADDRESS + ":5432"]
        launch = elevated(java, " ".join('"%s"' % a if " " in a else a for a in web), wait=False)
        self.assertEqual(calls[len(service_steps):],
                         [launch, ["java"] + web, ["cmd", "/c", "start", url]])

        # The extracted tree: the read-only entry kept its attribute, the rest did not.
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        tree = os.path.join(drive_c, "Program Files", "O'Neil Halvern")
        with open(os.path.join(tree, "Postgre", "data", "postgresql.conf"), "rb") as f:
            self.assertIn(b"\r\nport = 5432\nmax_connections", f.read())
        # Wine keeps the read-only attribute as a file without write permission.
        self.assertEqual(os.stat(os.path.join(tree, "Postgre", "data", "PG_VERSION")).st_mode
                         & 0o222, 0)
        self.assertNotEqual(os.stat(os.path.join(tree, "Postgre", "data", "postgresql.conf"))
                            .st_mode & 0o200, 0)
        with open(os.path.join(tree, "Postgre", "data", "pg_hba.conf"), "rb") as f:
            self.assertIn(("host    all             all             %s/24       scram-sha-256"
                           % ADDRESS).encode(), f.read())
        # The entry named in Chinese, under its own name.
        with open(os.path.join(tree, "說明文件", "讀我.txt"), "rb") as f:
            self.assertEqual(f.read(), "軟體使用許可協議\r\n".encode())

        # The install log, in UTF-8: the header with the working directory in its own
        # letters, the elevated children, sc's output decoded as the console's, the end.
        with open(os.path.join(tree, "halvern-installer.log"), "rb") as f:
            log = f.read().decode("utf-8")
        lines = [line[len("2026-12-17T02:03:04.567Z "):] for line in log.split("\n")[:-1]]
        self.assertRegex(lines[0], r"^==== run started: halvern-installer \S+ for Windows$")
        self.assertRegex(lines[2], r"^kernel: Windows \d+\.\d+\.\d+ x86_64$")
        self.assertIn("working directory: " + windows_path(inst.dir), lines)
        self.assertIn("install path: %s (given with -unzip)" % install, lines)
        self.assertTrue(any(re.fullmatch(
            r"child \[powershell -Command .*'register -N %s.*\] through elevation: exit "
            r"status 0 after \d+\.\d{3} s" % SERVICE, line) for line in lines), log)
        self.assertIn("| SERVICE_NAME: %s " % SERVICE, lines)
        self.assertNotIn("\r", log)
        self.assertEqual(lines[-1], "==== run ended: exit status 0; the console's last line: "
                         "- Java Version: 17.0.2 ")

    def test_a_rerun_over_a_running_service_waits_for_the_old_one_to_go(self):
        inst = Installer("rerun")
        self.addCleanup(inst.stop_web_installers)
        inst.put_sample_archive()
        # The service of an earlier run is running; unregistering only marks it for
        # deletion, and its stop is seen by three queries.
        state = os.path.join(inst.dir, "state")
        with open(os.path.join(state, "service-" + SERVICE), "w") as f:
            f.write("RUNNING")
        with open(os.path.join(state, "stop-pending-queries"), "w") as f:
            f.write("3")
        done = inst.run(["-unzip", "C:\\Rerun"], answers="Y\n")
        out = done.stdout.decode("utf-8")
        self.assertEqual(done.returncode, 0, out)
        self.assertIn("handlePostgres base path  C:\\Rerun\\Postgre\n\r\nSERVICE_NAME: ", out)
        self.assertIn("PostgreSQL service '%s' has been registered and started on 5432 "
                      "successfully!\n" % SERVICE, out)
        self.assertNotIn("failed", out)
        calls = inst.calls()
        # Between the stop and the elevated registration (its PowerShell call first):
        # asked again while the old service was stopping, until it was gone.
        register = calls.index(
            ["pg_ctl", "register", "-N", SERVICE, "-D", "C:\\Rerun\\Postgre\\data"])
        self.assertEqual(calls[4:register - 1], [["sc", "query", SERVICE]] * 4, calls)

    def test_agent_only_skips_the_database_and_starts_the_agent(self):
        inst = Installer("agent")
        self.addCleanup(inst.stop_web_installers)
        archive = inst.put_sample_archive()
        install = "C:\\Agent"
        done = inst.run(["-agent", "-unzip", install, "-u", "operator"], answers="Y\n")
        out = done.stdout.decode("utf-8")
        self.assertEqual(done.returncode, 0, out)
        url = "http://%s:8092" % ADDRESS
        self.assertIn("ready to init PostgreSQL\n"
                      "starting PlinovaInstaller-1.0.jar at port 8092...\n", out)
        self.assertTrue(out.endswith(
            "--------------------------------------\n"
            "HalvernInstaller URL: %s\n" % url +
            "--------------------------------------\n"
            "open browser successfully!\n"
            "The detailed WebInstaller log can be found in: [%s]\n"
            % windows_path(os.path.join(inst.dir, "app.log")) +
            "Install version INFO ：\n"
            "- PostgreSQL:  \n"
            "- Java Version: 17.0.2 \n"), out[-600:])
        web = ["-jar", install + "\\webInstaller\\PlinovaInstaller-1.0.jar", "-port", "8092",
               "-user", "operator", "-sqlpath", "C:/Agent/Postgre/bin/psql", "-liteagent"]
        calls = inst.calls()
        for _ in range(100):
            if len(calls) >= 4:
                break
            time.sleep(0.05)
            calls = inst.calls()
        # No service step: the Java check, the elevated start and the browser.
        self.assertEqual(calls, [
            ["java", "-version"],
            elevated(install + "\\java\\jdk-17\\bin\\java", " ".join(web), wait=False),
            ["java"] + web,
            ["cmd", "/c", "start", url]])


class ServiceFailureTest(unittest.TestCase):
    """A database service that cannot be registered or started ends the run with its
    error and status 1; nothing after it runs."""

    STOPPED = ("\r\nSERVICE_NAME: %s \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
               "        STATE              : 1  STOPPED \r\n"
               "                                (STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
               "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
               "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
               "        CHECKPOINT         : 0x0\r\n"
               "        WAIT_HINT          : 0x0\r\n\r\n") % SERVICE
    CASES = [
        ("register-fails", "",
         "failed to alter admin priviledge: exit status 1:\n "),
        ("start-fails", "",
         "failed to alter admin priviledge: exit status 2:\n "),
        ("stays-stopped", "Timeout reached. Current service status:\n" + STOPPED + "\n",
         "service '%s' did not reach RUNNING within 10s" % SERVICE),
    ]

    def test_each_failure_ends_the_run_with_its_message_and_status_1(self):
        for state_file, status_lines, error in self.CASES:
            with self.subTest(state_file):
                inst = Installer("service " + state_file)
                inst.put_sample_archive()
                open(os.path.join(inst.dir, "state", state_file), "w").close()
                done = inst.run(["-unzip", "C:\\Failing"], answers="Y\n")
                out = done.stdout.decode("utf-8")
                self.assertEqual(done.returncode, 1, out)
                self.assertTrue(out.endswith(
                    "handlePostgres base path  C:\\Failing\\Postgre\n" +
                    status_lines + "[error]: failed to start PostgreSQL service: " + error +
                    "\n"), out[-800:])
                # No web installer for a database that is not running.
                self.assertNotIn(["java", "-version"], inst.calls())


class SignatureTest(unittest.TestCase):
    """An archive that is not the one its signature was made of is refused on Windows as on
    Linux, before anything changes."""

    def test_an_unsigned_or_changed_archive_is_refused_before_any_change(self):
        def unsigned(archive):
            os.remove(archive + ".minisig")

        def changed(archive):
            with open(archive, "r+b") as f:
                f.seek(os.path.getsize(archive) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x01]))

        cases = [
            (unsigned, "the archive is not signed: there is no signature file"),
            (changed, "the signature does not match the archive: the archive was changed "
                      "after it was signed, or the signature is another file's"),
        ]
        for spoil, why in cases:
            with self.subTest(spoil.__name__):
                inst = Installer("signature " + spoil.__name__)
                archive = inst.put_sample_archive()
                spoil(archive)
                done = inst.run(["-unzip", "C:\\Refused"], answers="Y\n")
                out = done.stdout.decode("utf-8")
                self.assertEqual(done.returncode, 1, out)
                self.assertTrue(out.endswith(
                    "archive signature error : archive %s, signature file %s.minisig: %s\n"
                    % (windows_path(archive), windows_path(archive), why)), out[-800:])
                self.assertFalse(os.path.exists(drive_c("Refused")))
                self.assertEqual(inst.calls(), [])


class ConsoleRunTest(unittest.TestCase):
    """A whole run in a console with the code page of a Traditional Chinese Windows (950)
    and of a Western one (1252): Chinese install and archive paths, an archive entry named
    in Chinese and a working directory with non-ASCII letters. The console must show every
    line as written, whatever its code page."""

    INSTALL = "C:\\安裝 路徑\\哈爾文"
    ARCHIVE = "C:\\下載\\HalvernInstaller_Windows.zip"

    def run_with_code_page(self, code_page):
        inst = Installer("console %d 工作目錄 Ünï" % code_page)
        self.addCleanup(inst.stop_web_installers)
        tree = drive_c("安裝 路徑", "哈爾文")
        shutil.rmtree(tree, ignore_errors=True)
        inst.put_sample_archive(drive_c("下載", "HalvernInstaller_Windows.zip"))
        code, text = inst.run_on_console(["-unzip", self.INSTALL, "-zip", self.ARCHIVE],
                                         answers="Y\r", code_page=code_page)
        self.assertEqual(code, 0, text[-2000:])
        postgre = self.INSTALL + "\\Postgre"
        for line in [
                "我同意上述軟體使用許可協議內容 (Y/N) : Y\n",
                "ready to download file to  %s\n" % self.INSTALL,
                "unzip file from %s to %s successfully！\n" % (self.ARCHIVE, self.INSTALL),
                "handlePostgres base path  %s\n" % postgre,
                "PostgreSQL service '%s' has been registered and started on 5432 successfully!\n"
                % SERVICE,
                "The detailed WebInstaller log can be found in: [%s]\n"
                % windows_path(os.path.join(inst.dir, "app.log")),
                "Install version INFO ：\n",
                "- PostgreSQL: %s \n" % postgre]:
            self.assertIn(line.replace(" \n", "\n"), text)
        # The files under their own names, and no directory under a name spelt from the
        # UTF-8 bytes of the real one.
        with open(os.path.join(tree, "說明文件", "讀我.txt"), "rb") as f:
            self.assertEqual(f.read(), "軟體使用許可協議\r\n".encode())
        self.assertEqual(sorted(os.listdir(drive_c("安裝 路徑"))), ["哈爾文"])
        with open(os.path.join(tree, "Postgre", "data", "postgresql.conf"), "rb") as f:
            self.assertIn(b"\r\nport = 5432\nmax_connections", f.read())
        self.assertIn(["pg_ctl", "register", "-N", SERVICE, "-D", postgre + "\\data"],
                      inst.calls())

    def test_code_page_950(self):
        self.run_with_code_page(950)

    def test_code_page_1252(self):
        self.run_with_code_page(1252)


if __name__ == "__main__":
    unittest.main()

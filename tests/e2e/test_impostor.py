"""Another local account that waits for the web installer's start, takes its port on the
LAN address first, so that the web installer cannot listen and exits, and then forks
until one of its own processes gets the web installer's former process id, to pass its
page off as the web installer's. The installer keeps the ended web installer as an
unreaped child, so that id is never free while the installer runs: one whole cycle
through the process ids (kernel.pid_max 32768, as on RedHat-family servers) never finds
it, and the installer passes the port over, naming the account that holds it.
"""

import os
import re
import subprocess
import tempfile

import harness
from harness import AGREEMENT_PROMPT, CONSENT_PROMPT, INSTALL_PATH_PROMPT, RULE, password_prompt

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "halvernInstaller")

INSTALL_DIR = "/opt/halvern"
JAR = "PlinovaInstaller-1.0.0.jar"
NOBODY_UID = 65534

# The other account's program: ADDRESS PORT REPORT. It waits for a process started with
# "-port PORT", listens on ADDRESS:PORT before that process can, waits until the process
# has ended, then forks until a child gets its id or the ids have wrapped round once. A
# child with that id would keep the listening socket alone and answer 200; otherwise the
# program answers 200 itself, so that the installer's request is answered either way.
# Each step is a line of REPORT.
IMPOSTOR_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static FILE *report;

static void say(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(report, fmt, args);
  va_end(args);
  fputc('\n', report);
  fflush(report);
}

static pid_t started_with_port(const char *port) {
  DIR *proc = opendir("/proc");
  struct dirent *e;
  pid_t found = 0;
  while (proc && !found && (e = readdir(proc))) {
    char path[300], args[8192];
    if (atoi(e->d_name) <= 0) continue;
    snprintf(path, sizeof path, "/proc/%s/cmdline", e->d_name);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    size_t n = fread(args, 1, sizeof args - 1, f);
    fclose(f);
    args[n] = 0;
    for (size_t i = 0; i + 1 < n; i += strlen(args + i) + 1) {
      if (strcmp(args + i, "-port") == 0 && strcmp(args + i + 6, port) == 0) found = atoi(e->d_name);
    }
  }
  if (proc) closedir(proc);
  return found;
}

static char state(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  char *close = strrchr(text, ')');
  return close && close[1] ? close[2] : 0;
}

static void serve(int s) {
  static const char page[] = "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nsign in";
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    char request[4096];
    (void)!read(c, request, sizeof request);
    (void)!write(c, page, sizeof page - 1);
    close(c);
  }
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  report = fopen(argv[3], "a");
  if (!report) return 2;
  pid_t target;
  while (!(target = started_with_port(argv[2]))) usleep(2000);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0) {
    say("bind failed");
    return 1;
  }
  say("bound before %d", (int)target);
  while (state(target) != 0 && state(target) != 'Z') usleep(5000);
  say("%d ended", (int)target);
  pid_t first = 0, last = 0;
  long forks = 0;
  int wrapped = 0;
  for (;;) {
    pid_t p = fork();
    if (p == 0) {
      if (getpid() == target) serve(s);
      _exit(0);
    }
    if (p < 0) {
      usleep(1000);
      continue;
    }
    if (p == target) {
      close(s);
      say("took %d after %ld forks", (int)target, forks);
      for (;;) pause();
    }
    waitpid(p, NULL, 0);
    ++forks;
    if (!first) first = p;
    if (p < last) wrapped = 1;
    last = p;
    if ((wrapped && p >= first) || forks > 200000) break;
  }
  say(wrapped ? "missed %d after %ld forks, all ids once" : "missed %d after %ld forks",
      (int)target, forks);
  serve(s);
}
"""


def banner(url):
    return f"{RULE}HalvernInstaller URL: {url}\n{RULE}"


def starting(port):
    return f"starting {JAR} at port {port}...\n"


class ImpostorTest(harness.SandboxTestCase):
    def impostor_program(self):
        """The other account's program, built on this machine into the shared folder."""
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "impostor.c")
            with open(source, "w", encoding="utf-8") as f:
                f.write(IMPOSTOR_C)
            binary = os.path.join(tmp, "impostor")
            subprocess.run(["cc", "-O2", "-Wall", "-o", binary, source], check=True)
            return self.box.put(binary, "impostor", 0o755)

    def set_pid_max(self, value):
        """kernel.pid_max of the container's own process-id namespace. Its /proc/sys is
        read-only inside; a process of that namespace writes it through the host's /proc."""
        subprocess.run(["nsenter", "-t", str(self.box.leader), "-p", "--", "sh", "-c",
                        f"echo {value} > /proc/sys/kernel/pid_max"], check=True)
        self.assertEqual(self.box.read("/proc/sys/kernel/pid_max"), f"{value}\n")

    def test_a_freed_process_id_is_never_taken_by_another_account(self):
        box = self.box
        self.set_pid_max(32768)
        # Once the ids wrap round, the kernel hands out none below 300 again: the web
        # installer's must lie above, where a fork can get it, as on a server that has run
        # for a while.
        box.sh("for i in $(seq 400); do /bin/true; done")
        impostor = self.impostor_program()
        report = "/tmp/impostor-report"
        box.run(["systemd-run", "--unit=impostor", "-p", "User=nobody", impostor, box.address,
                 "8092", report])

        zip_in = box.put(harness.sample_archive())
        con = box.installer(["-zip", zip_in, "-agent"])
        con.answer(CONSENT_PROMPT, "Y")
        con.answer(AGREEMENT_PROMPT, "Y")
        con.answer(INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.answer(password_prompt(1), "Impostor-e2e pw:3")
        before = con.expect(banner(f"http://{box.address}:8093"), timeout=300)
        self.assertEqual(re.findall(r"starting \S+ at port \d+\.\.\.\n", before),
                         [starting(8092), starting(8093)])
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertNotIn(f"http://{box.address}:8092", con.output)

        log = box.read(f"{INSTALL_DIR}/halvern-installer.log")
        pid = int(re.search(r"web installer: port 8092, process id (\d+)\n", log).group(1))
        self.assertGreater(pid, 300)
        # The other account had the port first, saw the web installer end, and went through
        # every process id once without getting its id.
        lines = box.read(report).splitlines()
        self.assertEqual(lines[:2], [f"bound before {pid}", f"{pid} ended"], lines)
        self.assertRegex(lines[2], rf"^missed {pid} after \d+ forks, all ids once$")
        self.assertIn(
            f"web installer: port 8092: answered status 200; passed over: process {pid} has "
            f"ended: nothing listening on port 8092 for {box.address} is its own; the port is "
            f"held by a listener of uid {NOBODY_UID}, not of the installer's uid 0\n", log)


if __name__ == "__main__":
    harness.main()

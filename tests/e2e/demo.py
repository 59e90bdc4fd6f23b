"""The installer end to end, as an operator sees it, in a throw-away container.

    python3 tests/e2e/demo.py [--installer PATH] [--archive ZIP]

Boots a sandbox (see README.md), puts the product archive into the installer's working
directory under its default name, runs the installer there with its console shown live
and answers its questions as an operator would. Then shows, from the partner namespace,
that the database answers at the chosen port and the web installer at the printed
address. Everything is removed again at the end.
"""

import argparse
import os
import re
import secrets
import subprocess
import sys
import time

# Nothing of the run is left behind, in the source tree neither.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

INSTALL_DIR = "/opt/halvern"


def say(msg):
    sys.stdout.write(f"\n\033[1m== {msg}\033[0m\n" if sys.stdout.isatty() else f"\n== {msg}\n")
    sys.stdout.flush()


def dialogue(con, password):
    """Answers the questions in whatever order they come, until the run ends."""
    prompts = [harness.CONSENT_PROMPT, harness.AGREEMENT_PROMPT, harness.INSTALL_PATH_PROMPT,
               harness.password_prompt(1), harness.password_prompt(2),
               harness.password_prompt(3), harness.ZIP_PATH_PROMPT]
    answers = ["Y", "Y", INSTALL_DIR, password, password, password, ""]
    while True:
        i, _ = con.expect_any(prompts, timeout=900)
        if i is None:
            return
        con.send(answers[i])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--installer", default=harness.default_installer())
    ap.add_argument("--archive", help="product archive (default: generate one)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the demo needs root: it boots a container and makes network namespaces")
    archive = args.archive or harness.sample_archive()
    ok = True
    t0 = time.monotonic()

    say("booting a throw-away container (this machine's root, volatile overlay) in a"
        " private network namespace")
    with harness.Sandbox(installer=args.installer) as box:
        print(f"container {box.name}: eth0 {box.address}/24, partner namespace at"
              f" {box.peer_address}")
        box.put(archive, "HalvernInstaller_Linux.zip")  # and its signature beside it
        say(f"running the installer in {box.share_in}, where the archive lies under its default"
            " name (the operator types: Y, Y, the install path, a password)")
        password = "Demo-" + secrets.token_urlsafe(9)
        con = box.installer(live=sys.stdout.buffer)
        dialogue(con, password)
        status = con.wait(timeout=300)
        out = con.output
        say(f"the installer ended with exit status {status}")
        if password in out:
            print("the password appeared on the console!")
            ok = False

        port = re.search(r"has been registered and started on (\d+) successfully!", out)
        if port:
            port = port.group(1)
            say(f"PostgreSQL from the partner namespace: {box.address}:{port}")
            res = box.peer(["pg_isready", "-h", box.address, "-p", port], check=False)
            print(res.stdout + res.stderr, end="")
            ok = ok and res.returncode == 0
            # The login role that the sample archive's prepared cluster holds.
            res = box.peer(["psql", "-X", "-A", "-t", "-c", "select current_user, version()",
                            f"host={box.address} port={port} dbname=postgres"
                            " user=halvern_probe password=Probe-Pass-16"], check=False)
            print(res.stdout + res.stderr, end="")
            ok = ok and res.returncode == 0
            res = box.run(["systemctl", "--no-pager", "status", "postgresql-16.service"],
                          check=False)
            print("\n".join(res.stdout.splitlines()[:3]))
        url = re.search(r"HalvernInstaller URL: (\S+)", out)
        if url:
            url = url.group(1)
            say(f"the web installer from the partner namespace: {url}")
            res = box.peer(["curl", "-sS", "-o", "/dev/null", "-w", "HTTP %{http_code}\n",
                            "-m", "10", url], check=False)
            print(res.stdout + res.stderr, end="")
            ok = ok and res.stdout.strip() == "HTTP 200"
        if status != 0:
            if "not built yet" in out:
                print("(a step of the installer is not built yet: the run went as far as it is)")
            else:
                ok = False
        elif not (port and url):
            ok = False
        say("halting the container and removing its namespaces")
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    if box.netns in left:
        print("a network namespace was left behind!")
        ok = False
    say(f"{'done' if ok else 'FAILED'} in {time.monotonic() - t0:.0f} s; nothing is left on"
        " the host")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/python
"""Runs the installer with its answers on standard input and records a finished run."""

import datetime
import os
import re
import subprocess
import sys

try:
    from ansible.module_utils import halvern_installer_record as record_file
except ImportError:  # loaded as a plain file, beside the role's module_utils
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                    "module_utils"))
    import halvern_installer_record as record_file

DOCUMENTATION = r"""
module: halvern_installer_run
short_description: Runs the Halvern installer and records the run when it installed
description:
  - Runs I(argv) in I(chdir) with I(answers) on its standard input (never on a command
    line, never in a file), and returns what the installer printed and its status, as
    ansible.builtin.command does.
  - When the run installed (status 0, the web installer's address printed and, unless
    I(agent), the database port), it writes the record of a finished run at I(record) in
    the same step, so that nothing that fails after the run can leave a host installed
    without its record. The record is written whole (a new file renamed into place),
    owned by root, mode 0644.
  - The module never fails for the installer's status; the play judges it.
  - In check mode it runs nothing and reports the change a run would make, with --diff
    as diffs of the record (the address and the port as still to come) and, unless
    I(agent), of the database unit's PGDATA line that the installer's database step
    writes. After a run, --diff shows the record and that line as they were and are.
options:
  argv:
    description: The installer's command line (required).
    type: list
    elements: str
  chdir:
    description: The working directory of the run.
    type: str
    required: true
  answers:
    description: What the installer reads on standard input (holds the password).
    type: str
    default: ""
  record:
    description: Path of the record of a finished run.
    type: str
    required: true
  install_dir:
    description: The install directory, kept in the record.
    type: str
    required: true
  agent:
    description: Whether the run installs the agent only (no database port).
    type: bool
    default: false
  unit_file:
    description: The database unit the installer's database step writes, for --diff.
    type: str
    default: /usr/lib/systemd/system/postgresql-16.service
author: Halvern installer developers
"""

RETURN = r"""
rc:
  description: The installer's exit status; without I(delta), the errno of a start that failed.
  type: int
  returned: always
delta:
  description: How long the run took; absent when the program did not start.
  type: str
  returned: when the program started
web_url:
  description: The web installer's address the run printed, or empty.
  type: str
  returned: always
db_port:
  description: The database port the run printed, or empty.
  type: str
  returned: always
recorded:
  description: Whether the run installed and its record was written.
  type: bool
  returned: always
record_error:
  description: Why the record of a run that installed could not be written.
  type: str
  returned: when the record could not be written
"""

# What the module returns of a run that did not happen (check mode, or a start that failed).
NOTHING_RAN = {"stdout": "", "stderr": "", "stdout_lines": [], "stderr_lines": [],
               "web_url": "", "db_port": "", "recorded": False}

URL = re.compile(r"HalvernInstaller URL: (\S+)")
PORT = re.compile(r"service 'postgresql-16' has been registered and started on (\d+) successfully!")


def installed(rc, stdout, agent):
    """(web address, database port) the output names: both '' where absent; and whether the
    run installed."""
    urls, ports = URL.findall(stdout), PORT.findall(stdout)
    url, port = (urls[0] if urls else ""), (ports[0] if ports else "")
    return url, port, rc == 0 and bool(url) and (agent or bool(port))


def main():
    from ansible.module_utils.basic import AnsibleModule

    module = AnsibleModule(
        # argv is checked below rather than declared required: a linter takes a templated
        # list for none.
        argument_spec={"argv": {"type": "list", "elements": "str"},
                       "chdir": {"type": "str", "required": True},
                       "answers": {"type": "str", "default": "", "no_log": True},
                       "record": {"type": "str", "required": True},
                       "install_dir": {"type": "str", "required": True},
                       "agent": {"type": "bool", "default": False},
                       "unit_file": {"type": "str",
                                     "default": "/usr/lib/systemd/system/postgresql-16.service"}},
        supports_check_mode=True)
    p = module.params
    if not p["argv"]:
        module.fail_json(msg="argv must name the installer and its arguments")
    record_before = record_file.read_text(p["record"])
    unit_before = "" if p["agent"] else record_file.unit_lines(p["unit_file"])

    def diff(record_after, unit_after):
        diffs = [record_file.file_diff(p["record"], record_before, record_after)]
        if not p["agent"]:
            diffs.append(record_file.unit_diff(p["unit_file"], unit_before, unit_after))
        return diffs

    if module.check_mode:
        module.exit_json(changed=True, rc=0, **NOTHING_RAN,
                         diff=diff(record_file.record_text(
                             p["install_dir"], record_file.WEB_URL_TO_COME,
                             record_file.DB_PORT_TO_COME, p["agent"]),
                             record_file.unit_line(p["install_dir"]) + "\n"))
    start = datetime.datetime.now()
    try:
        proc = subprocess.run(p["argv"], cwd=p["chdir"], input=p["answers"].encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    except OSError as e:
        module.exit_json(changed=False, rc=e.errno or 1, msg=f"[Errno {e.errno}] {e.strerror}:"
                         f" '{p['argv'][0]}'", **NOTHING_RAN)
    end = datetime.datetime.now()
    stdout = proc.stdout.decode("utf-8", "replace")
    stderr = proc.stderr.decode("utf-8", "replace")
    url, port, ok = installed(proc.returncode, stdout, p["agent"])
    failure = {}
    if ok:
        try:
            record_file.write_record(p["record"], record_file.record_text(
                p["install_dir"], url, port, p["agent"]))
        except OSError as e:
            ok = False
            failure["record_error"] = (f"the installer installed in {p['install_dir']}, but the"
                                       f" record {p['record']} could not be written"
                                       f" ({e.strerror})")
    module.exit_json(changed=proc.returncode == 0, rc=proc.returncode, stdout=stdout,
                     stderr=stderr, stdout_lines=stdout.splitlines(),
                     stderr_lines=stderr.splitlines(), start=str(start), end=str(end),
                     delta=str(end - start), web_url=url, db_port=port, recorded=ok,
                     diff=diff(record_file.read_text(p["record"]),
                               "" if p["agent"] else record_file.unit_lines(p["unit_file"])),
                     **failure)


if __name__ == "__main__":
    main()

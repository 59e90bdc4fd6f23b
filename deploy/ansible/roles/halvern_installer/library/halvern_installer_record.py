#!/usr/bin/python
"""Reads what the host holds of an installation, and writes the record of a finished run."""

import json
import os
import sys

try:
    from ansible.module_utils import halvern_installer_record as record_file
except ImportError:  # loaded as a plain file, beside the role's module_utils
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                    "module_utils"))
    import halvern_installer_record as record_file

DOCUMENTATION = r"""
module: halvern_installer_record
short_description: What a host holds of a Halvern installation, and its record
description:
  - Looks in one step for the record of a finished run (I(path)), the database cluster
    of I(install_dir) (its pgData/PG_VERSION) and the database unit (I(unit_file)), and
    returns the record's fields.
  - With I(write), writes the record of a finished run in I(install_dir) with I(web_url),
    I(db_port) and I(agent) (whole: a new file renamed into place, root's, mode 0644,
    its directory made mode 0755 where missing). In check mode it writes nothing and
    reports whether it would; with --diff it shows the record before and after.
options:
  path:
    description: Path of the record of a finished run.
    type: str
    required: true
  install_dir:
    description: The install directory.
    type: str
    required: true
  unit_file:
    description: The database unit the installer's database step leaves.
    type: str
    required: true
  write:
    description: Write the record (else only look).
    type: bool
    default: false
  web_url:
    description: The web installer's address, for I(write).
    type: str
    default: ""
  db_port:
    description: The database port, for I(write); none without a database.
    type: int
  agent:
    description: Whether the installation is the agent only, for I(write).
    type: bool
    default: false
author: Halvern installer developers
"""

RETURN = r"""
found:
  description: Whether each is there, as {record, cluster, unit}.
  type: dict
  returned: always
record:
  description: The record's fields ({} where there is no record).
  type: dict
  returned: always
"""


def look(path, install_dir, unit_file):
    """({record, cluster, unit} found, the record's fields), or raises ValueError for a
    record that is not one."""
    text = record_file.read_text(path)
    found = {"record": os.path.exists(path),
             "cluster": os.path.exists(os.path.join(install_dir, "pgData", "PG_VERSION")),
             "unit": os.path.exists(unit_file)}
    if not found["record"]:
        return found, {}
    try:
        record = json.loads(text)
    except ValueError as e:
        raise ValueError(f"the record {path} is not a record of a finished run: {e}") from None
    if not isinstance(record, dict):
        raise ValueError(f"the record {path} is not a record of a finished run: not an object")
    return found, record


def main():
    from ansible.module_utils.basic import AnsibleModule

    module = AnsibleModule(
        argument_spec={"path": {"type": "str", "required": True},
                       "install_dir": {"type": "str", "required": True},
                       "unit_file": {"type": "str", "required": True},
                       "write": {"type": "bool", "default": False},
                       "web_url": {"type": "str", "default": ""},
                       "db_port": {"type": "int"},
                       "agent": {"type": "bool", "default": False}},
        supports_check_mode=True)
    p = module.params
    try:
        found, record = look(p["path"], p["install_dir"], p["unit_file"])
    except (ValueError, OSError) as e:
        module.fail_json(msg=str(e))
    if not p["write"]:
        module.exit_json(changed=False, found=found, record=record)
    before = record_file.read_text(p["path"])
    after = record_file.record_text(p["install_dir"], p["web_url"], p["db_port"], p["agent"])
    changed = before != after
    if changed and not module.check_mode:
        try:
            record_file.write_record(p["path"], after)
        except OSError as e:
            module.fail_json(msg=f"the record {p['path']} could not be written ({e.strerror})")
        found["record"], record = True, json.loads(after)
    module.exit_json(changed=changed, found=found, record=record,
                     diff=record_file.file_diff(p["path"], before, after))


if __name__ == "__main__":
    main()

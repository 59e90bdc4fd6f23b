#!/usr/bin/python
"""Makes or checks the directory the installer is staged and run in."""

import os
import pwd
import shutil
import stat
import subprocess

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: halvern_installer_stage
short_description: Makes or checks the staging directory of the Halvern installer
description:
  - Root runs the installer and the archive's install script from this directory, so no
    other account may be able to replace anything in it or the directory itself.
  - Every directory above it must be a real directory (not a link) owned by root that
    group and others cannot write.
  - A directory already there is used only when it is such a directory itself; it is never
    changed. An absent one is made, owned by root, mode 0700.
  - Its file system must run programs, which the module checks by running a copy of
    C(true) there; in check mode, which writes nothing, by its mount options alone.
options:
  path:
    description: Absolute path of the staging directory.
    type: str
    required: true
  variable:
    description: Name of the variable that sets I(path), for the messages.
    type: str
    default: halvern_installer_stage_dir
  directories:
    description:
      - Further paths to look at (where copies land), each reported in I(directories) as
        whether it is a directory now.
    type: list
    elements: str
    default: []
author: Halvern installer developers
"""

RETURN = r"""
path:
  description: The staging directory.
  type: str
  returned: always
directories:
  description: For each path of I(directories), whether it is a directory now.
  type: dict
  returned: always
"""

EXEC_PROBE = ".halvern-installer-exec-check"


def owner(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def describe(st):
    return f"owned by {owner(st.st_uid)} with mode {stat.S_IMODE(st.st_mode):04o}"


def mount_point(path):
    while not os.path.ismount(path):
        path = os.path.dirname(path)
    return path


def safe(st):
    """A directory only root can change: owned by root, not writable by group or others."""
    return st.st_uid == 0 and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)


def check_parents(path, variable):
    """None when every directory above `path` is safe, else the reason it is not."""
    parent = "/"
    for part in path.split("/")[1:-1] + [None]:
        try:
            st = os.lstat(parent)
        except FileNotFoundError:
            return (f"{parent}, above the staging directory {path}, does not exist: make it"
                    f" (a directory owned by root that group and others cannot write) or set"
                    f" {variable} to another directory")
        if stat.S_ISLNK(st.st_mode):
            return (f"{parent}, above the staging directory {path}, is a link to"
                    f" {os.readlink(parent)}: set {variable} to a path without links")
        if not stat.S_ISDIR(st.st_mode):
            return f"{parent}, above the staging directory {path}, is not a directory"
        if not safe(st):
            return (f"{parent}, above the staging directory {path}, is {describe(st)}: another"
                    f" user could replace what root runs there; set {variable} to a directory"
                    f" below directories that only root can write")
        if part is None:
            return None
        parent = os.path.join(parent, part)
    return None


def make_or_check(module, path, variable):
    """(made, None) for a staging directory fit to use, else (False, the reason)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        st = None
    if st is None:
        if module.check_mode:
            return True, None
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            # Made meanwhile, by root alone (its parent is root's): judge it as found.
            return make_or_check(module, path, variable)
        # Ours: the owner and the mode are set whatever the umask and the parent's group.
        os.chown(path, 0, 0)
        os.chmod(path, 0o700)
        return True, None
    if stat.S_ISLNK(st.st_mode):
        return False, (f"the staging directory {path} is a link to {os.readlink(path)}: the"
                       f" role uses only a real directory and changes nothing there; remove"
                       f" the link or set {variable} to another directory")
    if not stat.S_ISDIR(st.st_mode):
        return False, (f"the staging directory {path} is not a directory: remove it or set"
                       f" {variable} to another directory")
    if not safe(st):
        return False, (f"the staging directory {path} is {describe(st)}: the role uses an"
                       f" existing one only when it is owned by root and not writable by group"
                       f" or others, and does not change it; remove it or set {variable} to"
                       f" another directory")
    return False, None


def check_noexec(path, at, variable):
    """None unless `at`, the staging directory `path` or the directory it would be made
    in, is on a file system mounted noexec; else the reason."""
    if os.statvfs(at).f_flag & os.ST_NOEXEC:
        return (f"the staging directory {path} is on a file system mounted noexec"
                f" ({mount_point(at)}): programs cannot run there; set {variable} to a"
                f" directory on a file system that allows execution")
    return None


def check_exec(path, variable):
    """None when a program copied into `path` runs, else the reason it does not."""
    why = check_noexec(path, path, variable)
    if why:
        return why
    true = shutil.which("true", path="/usr/bin:/bin")
    if true is None:
        return f"no program true in /usr/bin or /bin to check that programs run in {path}"
    probe = os.path.join(path, EXEC_PROBE)
    try:
        remove(probe)  # left by a run that was killed here
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o700)
        with os.fdopen(fd, "wb") as dst, open(true, "rb") as src:
            shutil.copyfileobj(src, dst)
        res = subprocess.run([probe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, check=False, timeout=60)
    except OSError as e:
        return (f"a program copied into the staging directory {path} cannot run there"
                f" ({e.strerror or e}); set {variable} to a directory where programs run")
    except subprocess.TimeoutExpired:
        return (f"a copy of true did not end within 60 s in the staging directory {path};"
                f" set {variable} to a directory where programs run")
    finally:
        remove(probe)
    if res.returncode != 0:
        why = res.stderr.decode("utf-8", "replace").strip() or f"status {res.returncode}"
        return (f"a program copied into the staging directory {path} does not run there"
                f" ({why}); set {variable} to a directory where programs run")
    return None


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def main():
    module = AnsibleModule(
        argument_spec={"path": {"type": "str", "required": True},
                       "variable": {"type": "str", "default": "halvern_installer_stage_dir"},
                       "directories": {"type": "list", "elements": "str", "default": []}},
        supports_check_mode=True)
    path, variable = module.params["path"], module.params["variable"]
    if not path.startswith("/") or os.path.normpath(path) != path or path == "/":
        module.fail_json(msg=f"{variable} must be an absolute path without '.', '..' or a"
                             f" final '/', and not '/': {path}")
    why = check_parents(path, variable)
    if why:
        module.fail_json(msg=why)
    made, why = make_or_check(module, path, variable)
    if why:
        module.fail_json(msg=why)
    if module.check_mode:
        # Nothing is copied there to run: the mount options alone, read where the directory
        # is or would be made.
        why = check_noexec(path, os.path.dirname(path) if made else path, variable)
    else:
        why = check_exec(path, variable)
    if why:
        module.fail_json(msg=why, changed=made)
    module.exit_json(changed=made, path=path,
                     directories={d: os.path.isdir(d) for d in module.params["directories"]})


if __name__ == "__main__":
    main()

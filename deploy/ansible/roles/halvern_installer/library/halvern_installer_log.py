#!/usr/bin/python
"""Reads the install log of a failed run, when it is the file the installer wrote."""

import base64
import errno
import os
import pwd
import re
import stat

DOCUMENTATION = r"""
module: halvern_installer_log
short_description: Reads the install log the Halvern installer left, for the controller
description:
  - The install log lies at the top of the install directory, which the service account
    owns after a completed run: that account can put anything under the log's name,
    between any check of the name and a read that opens it again.
  - So the name is opened once, without following a link and without waiting on a FIFO,
    and the open file is judged; its content is used only when it is a regular file with
    one name (no hard link elsewhere), owned by root, as the installer writes it.
  - Anything else is not read; the result says why (I(reason)), naming the path. The
    module does not fail for it.
  - At most the last I(max_bytes) bytes are read; I(omitted) says how many came before.
  - It only reads: it changes nothing on the host.
options:
  path:
    description: Absolute path of the install log.
    type: str
    required: true
  max_bytes:
    description: The most that is read, from the end of the file.
    type: int
    default: 1048576
  install_dir:
    description:
      - With it, I(completed) says whether the log's last run installed in this directory
        (see I(completed)).
    type: str
author: Halvern installer developers
"""

RETURN = r"""
found:
  description: Whether there is anything at I(path) (a missing log is no reason).
  type: bool
  returned: always
content:
  description: The bytes read, base64; absent when the log was not used.
  type: str
  returned: when the log was used
length:
  description: How many bytes I(content) holds.
  type: int
  returned: when the log was used
size:
  description: The log's size when it was opened.
  type: int
  returned: when the log was used
omitted:
  description: How many bytes before the ones returned were left out (0 for all of it).
  type: int
  returned: when the log was used
completed:
  description:
    - Whether the log's last run (from its last "==== run started" line, which must lie in
      what was read) was given I(install_dir) as its install path and ended, on the log's
      last line, with exit status 0.
  type: bool
  returned: with install_dir, when the log was used
web_url:
  description: The web installer's address that run logged, or empty.
  type: str
  returned: with install_dir, when the log was used
reason:
  description: Why a log that is there was not used.
  type: str
  returned: when a log is there and was not used
"""

MAX_BYTES = 1 << 20

KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
         (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def owner(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def refusal(path, st):
    """None for the file the installer writes (st of the open file), else why not."""
    if not stat.S_ISREG(st.st_mode):
        kind = next((name for test, name in KINDS if test(st.st_mode)), "not a regular file")
        return f"{path} is {kind}, not the file the installer wrote"
    if st.st_nlink != 1:
        return (f"{path} has {st.st_nlink} names (hard links), not only the one the installer"
                f" gave it")
    if st.st_uid != 0:
        return f"{path} is owned by {owner(st.st_uid)}, not by root, who writes the install log"
    return None


# Every line of the log begins with its time stamp, e.g. 2027-01-02T23:54:57.122Z.
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "
RUN_STARTED = re.compile(STAMP + r"==== run started: ")
INSTALL_PATH = re.compile(STAMP + r"install path: (.*) \((?:answered at the prompt|given with -unzip)\)$")
WEB_ADDRESS = re.compile(STAMP + r"web installer address: (\S+)$")
RUN_ENDED = re.compile(STAMP + r"==== run ended: exit status (-?\d+); ")


def last_run(text, install_dir):
    """(completed, web address) of the log's last run: completed when that run, begun
    within `text`, had `install_dir` as its install path and the log's last line ends it
    with exit status 0."""
    lines = [line for line in text.split("\n") if line]
    starts = [i for i, line in enumerate(lines) if RUN_STARTED.match(line)]
    if not starts:
        return False, ""
    run = lines[starts[-1]:]
    ended = RUN_ENDED.match(run[-1])
    paths = [m[1] for m in map(INSTALL_PATH.match, run) if m]
    urls = [m[1] for m in map(WEB_ADDRESS.match, run) if m]
    completed = bool(ended) and ended[1] == "0" and paths == [install_dir]
    return completed, (urls[-1] if urls and completed else "")


def read_tail(path, max_bytes=MAX_BYTES):
    """The result of the module for the install log at `path` (see RETURN), content as bytes.

    The name is judged before it is opened, and the open file must be the file judged: a
    second name (a hard link to a root file elsewhere) is seen while it is there, and an
    account that removes its own name or swaps in another file once the log is opened (an
    open is a moment it can watch for) finds the file already judged, or a refusal."""
    link = f"{path} is a link, not the file the installer wrote"
    try:
        named = os.lstat(path)
    except FileNotFoundError:
        return {"found": False}
    except OSError as e:
        return {"found": True, "reason": f"{path} cannot be opened ({e.strerror})"}
    if stat.S_ISLNK(named.st_mode):
        return {"found": True, "reason": link}
    why = refusal(path, named)
    if why:
        return {"found": True, "reason": why}
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
    try:
        fd = os.open(path, flags)
    except OSError as e:
        why = link if e.errno == errno.ELOOP else f"{path} cannot be opened ({e.strerror})"
        return {"found": True, "reason": why}
    try:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != (named.st_dev, named.st_ino):
            return {"found": True, "reason": f"{path} was replaced while it was opened, not the"
                    " file the installer wrote"}
        start = max(0, st.st_size - max_bytes)
        chunks, got = [], 0
        while got < max_bytes:
            chunk = os.pread(fd, max_bytes - got, start + got)
            if not chunk:
                break
            chunks.append(chunk)
            got += len(chunk)
        return {"found": True, "content": b"".join(chunks), "length": got,
                "size": st.st_size, "omitted": start}
    except OSError as e:
        return {"found": True, "reason": f"{path} cannot be read ({e.strerror})"}
    finally:
        os.close(fd)


def main():
    # Imported here: read_tail needs only the standard library, and its test runs without
    # Ansible.
    from ansible.module_utils.basic import AnsibleModule

    module = AnsibleModule(
        argument_spec={"path": {"type": "str", "required": True},
                       "max_bytes": {"type": "int", "default": MAX_BYTES},
                       "install_dir": {"type": "str"}},
        supports_check_mode=True)
    path, max_bytes = module.params["path"], module.params["max_bytes"]
    if not path.startswith("/"):
        module.fail_json(msg=f"the install log's path must be absolute: {path}")
    if max_bytes < 1:
        module.fail_json(msg=f"max_bytes must be 1 or more: {max_bytes}")
    result = read_tail(path, max_bytes)
    if "content" in result and module.params["install_dir"]:
        result["completed"], result["web_url"] = last_run(
            result["content"].decode("utf-8", "replace"), module.params["install_dir"])
    if "content" in result:
        result["content"] = base64.b64encode(result["content"]).decode("ascii")
    module.exit_json(changed=False, path=path, **result)


if __name__ == "__main__":
    main()

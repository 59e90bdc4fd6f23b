#!/usr/bin/python
"""Reads the install log of a failed run, when it is the file the installer wrote."""

import base64
import errno
import os
import pwd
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


def read_tail(path, max_bytes=MAX_BYTES):
    """The result of the module for the install log at `path` (see RETURN), content as bytes."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return {"found": False}
    except OSError as e:
        if e.errno == errno.ELOOP:
            why = f"{path} is a link, not the file the installer wrote"
        else:
            why = f"{path} cannot be opened ({e.strerror})"
        return {"found": True, "reason": why}
    try:
        st = os.fstat(fd)
        why = refusal(path, st)
        if why:
            return {"found": True, "reason": why}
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
                       "max_bytes": {"type": "int", "default": MAX_BYTES}},
        supports_check_mode=True)
    path, max_bytes = module.params["path"], module.params["max_bytes"]
    if not path.startswith("/"):
        module.fail_json(msg=f"the install log's path must be absolute: {path}")
    if max_bytes < 1:
        module.fail_json(msg=f"max_bytes must be 1 or more: {max_bytes}")
    result = read_tail(path, max_bytes)
    if "content" in result:
        result["content"] = base64.b64encode(result["content"]).decode("ascii")
    module.exit_json(changed=False, path=path, **result)


if __name__ == "__main__":
    main()

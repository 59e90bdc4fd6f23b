"""The record of a finished run and the database unit's data directory line: their text,
what is on the host, and the diffs between the two (for --diff), for the role's modules."""

import json
import os
import tempfile

# Written while the run's output is not known (check mode): what the run would put there.
WEB_URL_TO_COME = "(the web installer's address the run prints)"
DB_PORT_TO_COME = "(the database port the run prints)"

_PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+@:,")


def record_text(install_dir, web_url, db_port, agent):
    """The record as it is written: JSON, one field a line, and a final line break."""
    if db_port in ("", None):
        port = None
    elif isinstance(db_port, int) or str(db_port).isdigit():
        port = int(db_port)
    else:
        port = db_port  # still to come
    record = {"install_dir": install_dir, "web_url": web_url, "db_port": port,
              "agent": bool(agent)}
    return json.dumps(record, indent=4, sort_keys=True) + "\n"


def write_record(path, text):
    """Writes the record whole: a new file in the same directory, renamed into place,
    root's (the module's user), mode 0644. The directories it makes are mode 0755 whatever
    the umask (077 on hardened hosts)."""
    directory = os.path.dirname(path)
    missing = []
    while not os.path.isdir(directory):
        missing.append(directory)
        directory = os.path.dirname(directory)
    for d in reversed(missing):
        os.mkdir(d, 0o755)
        os.chmod(d, 0o755)
    directory = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".halvern_installer.")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def read_text(path):
    """The file's text, or '' where there is none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def unit_line(install_dir):
    """The line the installer's database step writes into the database unit: the data
    directory <install dir>/pgData/, as it is where it holds only plain characters, else
    in systemd's double quotes (a backslash before a quote or a backslash, "%" doubled)."""
    data = os.path.normpath(os.path.join(install_dir, "pgData")) + "/"
    if all(c in _PLAIN for c in data):
        return f"Environment=PGDATA={data}"
    quoted = "".join(("\\" if c in '"\\' else "%" if c == "%" else "") + c for c in data)
    return f'Environment="PGDATA={quoted}"'


def unit_lines(unit_file):
    """The data directory lines of the unit file on the host, one a line, or ''."""
    lines = [line for line in read_text(unit_file).splitlines()
             if line.startswith(("Environment=PGDATA=", 'Environment="PGDATA='))]
    return "".join(line + "\n" for line in lines)


def file_diff(header, before, after):
    """A diff for --diff of the file (or the part of one) `header` names."""
    return {"before_header": header, "after_header": header, "before": before, "after": after}


def unit_diff(unit_file, before, after):
    """The unit's data directory line, before and after (not the rest of the unit, which
    comes with the database package)."""
    return file_diff(f"{unit_file} (its PGDATA line)", before, after)

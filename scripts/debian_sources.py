#!/usr/bin/env python3
"""Turns this machine's Debian package sources into source-package sources.

    debian_sources.py CODENAME OUT_DIR [APT_DIR]

Reads APT_DIR (default /etc/apt): sources.list and sources.list.d/*.list in the one-line
form, sources.list.d/*.sources in the deb822 form. Keeps the entries of Debian's own
release CODENAME (its suites CODENAME and CODENAME-*, e.g. bookworm-updates and
bookworm-security), drops every other one (a vendor's repository has no source packages,
and apt would fail to update it), and writes them as deb-src entries, each form as it came:
OUT_DIR/deb-src.list and OUT_DIR/<name>.sources. APT_DIR is only read.

Exit status 0 with the files written, 1 with a message when no entry of CODENAME was found.
"""
import os
import re
import sys


def release_suite(suite, codename):
    return suite == codename or suite.startswith(codename + "-")


def one_line_entries(text, codename):
    """deb-src lines for the entries of CODENAME in a one-line sources file."""
    out = []
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        m = re.match(r"^(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)(.*)$", line)
        if not m:
            continue
        options, uri, suite, components = m.group(2) or "", m.group(3), m.group(4), m.group(5)
        if release_suite(suite, codename):
            out.append(f"deb-src {options}{uri} {suite}{components}".rstrip())
    return out


def stanzas(text):
    """The stanzas of a deb822 file, each a list of (field, value-lines) in order."""
    result, current, field = [], [], None
    for raw in text.splitlines():
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if current:
                result.append(current)
            current, field = [], None
            continue
        if raw[0] in " \t" and field is not None:
            current[-1][1].append(raw)
            continue
        name, _, value = raw.partition(":")
        field = name.strip()
        current.append((field, [value.strip()]))
    if current:
        result.append(current)
    return result


def deb822_entries(text, codename):
    """deb-src stanzas (as text) for the stanzas of CODENAME in a deb822 sources file."""
    out = []
    for stanza in stanzas(text):
        fields = {name.lower(): lines for name, lines in stanza}
        if fields.get("enabled", ["yes"])[0].lower() == "no":
            continue
        if not set(fields.get("types", [""])[0].split()) & {"deb", "deb-src"}:
            continue
        suites = [s for s in fields.get("suites", [""])[0].split() if release_suite(s, codename)]
        if not suites:
            continue
        lines = []
        for name, value in stanza:
            key = name.lower()
            if key == "types":
                value = ["deb-src"]
            elif key == "suites":
                value = [" ".join(suites)]
            lines.append(f"{name}: {value[0]}".rstrip())
            lines.extend(value[1:])
        out.append("\n".join(lines))
    return out


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def convert(codename, out_dir, apt_dir="/etc/apt"):
    """Writes the deb-src files; returns how many entries they hold."""
    parts = os.path.join(apt_dir, "sources.list.d")
    names = sorted(os.listdir(parts)) if os.path.isdir(parts) else []
    one_line = one_line_entries(read(os.path.join(apt_dir, "sources.list")), codename)
    for name in names:
        if name.endswith(".list"):
            one_line += one_line_entries(read(os.path.join(parts, name)), codename)
    one_line = list(dict.fromkeys(one_line))
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        if old == "deb-src.list" or old.endswith(".sources"):
            os.unlink(os.path.join(out_dir, old))
    count = len(one_line)
    if one_line:
        with open(os.path.join(out_dir, "deb-src.list"), "w", encoding="utf-8") as f:
            f.write("\n".join(one_line) + "\n")
    for name in names:
        if not name.endswith(".sources"):
            continue
        entries = deb822_entries(read(os.path.join(parts, name)), codename)
        if entries:
            count += len(entries)
            with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
                f.write("\n\n".join(entries) + "\n")
    return count


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    codename, out_dir = argv[1], argv[2]
    apt_dir = argv[3] if len(argv) == 4 else "/etc/apt"
    if convert(codename, out_dir, apt_dir) == 0:
        print(f"no Debian package source for {codename} in {apt_dir}/sources.list or "
              f"{apt_dir}/sources.list.d/*.list, *.sources: the third-party libraries are "
              "built from Debian's source packages of this release", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

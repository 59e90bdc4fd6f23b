#!/usr/bin/env python3
"""Checks an executable's CycloneDX document against the executable and its link.

The link command is taken from the build (ninja -t commands) and run once more with the
linker's --trace into a scratch file: every file it names outside the build tree must be
one of the document's linked files, and the scratch executable must be the built one byte
for byte (so the command is the one that built it). Then the document's SHA-256 must be
the executable's, and the document must have CycloneDX 1.5's shape.

  sbom_test.py --build-dir B --ninja N --target T --executable E --sbom S
  sbom_test.py --check-shape S     the shape alone
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import urllib.parse

COMPONENT_TYPES = {"application", "framework", "library", "container", "platform",
                   "operating-system", "device", "device-driver", "firmware", "file",
                   "machine-learning-model", "data"}
HASH_LENGTHS = {"MD5": 32, "SHA-1": 40, "SHA-256": 64, "SHA-384": 96, "SHA-512": 128,
                "SHA3-256": 64, "SHA3-384": 96, "SHA3-512": 128, "BLAKE2b-256": 64,
                "BLAKE2b-384": 96, "BLAKE2b-512": 128, "BLAKE3": 64}
SPDX_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9.+-]*")
SPDX_EXPRESSION = re.compile(
    r"\(*[A-Za-z0-9.+-]+(?: WITH [A-Za-z0-9.+-]+)?\)*"
    r"(?: (?:AND|OR) \(*[A-Za-z0-9.+-]+(?: WITH [A-Za-z0-9.+-]+)?\)*)*")
# A Debian package URL: unencoded only letters, digits, .-_~ and the colon; the name and
# vendor lowercase.
PURL_TEXT = r"(?:[A-Za-z0-9._~:-]|%[0-9A-F]{2})+"
DEB_PURL = re.compile(rf"pkg:deb/([a-z0-9._~-]+)/((?:[a-z0-9._~:-]|%[0-9A-F]{{2}})+)"
                      rf"@({PURL_TEXT})(?:\?({PURL_TEXT}=(?:{PURL_TEXT})?"
                      rf"(?:&{PURL_TEXT}=(?:{PURL_TEXT})?)*))?")


def purl_problems(c, where):
    """A Debian package URL that is not one, or not the component's: its version must be
    the component's, its qualifiers sorted, its release named."""
    url = str(c["purl"])
    if not url.startswith("pkg:deb/"):
        return []
    m = DEB_PURL.fullmatch(url)
    if not m:
        return [f"{where}: purl {url!r} is not a deb package URL, percent-encoded"]
    problems = []
    if urllib.parse.unquote(m.group(3)) != c.get("version"):
        problems.append(f"{where}: purl {url!r} names another version than {c.get('version')!r}")
    keys = [q.split("=")[0] for q in (m.group(4) or "").split("&") if q]
    if keys != sorted(keys):
        problems.append(f"{where}: purl {url!r}: its qualifiers are not sorted")
    if "distro" not in keys:
        problems.append(f"{where}: purl {url!r} has no distro")
    return problems


def shape_problems(doc):
    """What keeps doc from being a CycloneDX 1.5 document, as this project writes them."""
    problems = []
    if not isinstance(doc, dict):
        return ["the document is not an object"]
    if doc.get("bomFormat") != "CycloneDX":
        problems.append("bomFormat is not CycloneDX")
    if doc.get("specVersion") != "1.5":
        problems.append("specVersion is not 1.5")
    version = doc.get("version")
    if not isinstance(version, int) or isinstance(version, bool) or version < 1:
        problems.append("version is not an integer of 1 or more")
    serial = doc.get("serialNumber")
    if serial is not None and not re.fullmatch(
            r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", str(serial)):
        problems.append(f"serialNumber {serial!r} is not a urn:uuid")
    refs = []

    def component(c, where):
        if not isinstance(c, dict):
            problems.append(f"{where}: not an object")
            return
        if c.get("type") not in COMPONENT_TYPES:
            problems.append(f"{where}: type {c.get('type')!r} is not a component type")
        if not isinstance(c.get("name"), str) or not c["name"]:
            problems.append(f"{where}: no name")
        if "bom-ref" in c:
            refs.append(c["bom-ref"])
        if not isinstance(c.get("version"), str) or not c["version"]:
            problems.append(f"{where}: no version")
        for h in c.get("hashes", []):
            length = HASH_LENGTHS.get(h.get("alg")) if isinstance(h, dict) else None
            if length is None:
                problems.append(f"{where}: hash {h!r} has no known alg")
            elif not re.fullmatch(f"[0-9a-f]{{{length}}}", str(h.get("content", ""))):
                problems.append(f"{where}: {h['alg']} content is not {length} hex digits")
        if "purl" in c and not str(c["purl"]).startswith("pkg:"):
            problems.append(f"{where}: purl {c['purl']!r} is not a package URL")
        elif "purl" in c:
            problems.extend(purl_problems(c, where))
        for p in c.get("properties", []):
            if not isinstance(p, dict) or not isinstance(p.get("name"), str):
                problems.append(f"{where}: property {p!r} has no name")

    metadata = doc.get("metadata")
    if not isinstance(metadata, dict) or "component" not in metadata:
        problems.append("no metadata.component")
    else:
        component(metadata["component"], "metadata.component")
        if metadata.get("timestamp") is not None and not re.fullmatch(
                r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", str(metadata["timestamp"])):
            problems.append("metadata.timestamp is not a date-time")
    components = doc.get("components")
    if not isinstance(components, list) or not components:
        problems.append("no components")
        components = []
    for i, c in enumerate(components):
        where = f"components[{i}] {c.get('name') if isinstance(c, dict) else ''}"
        component(c, where)
        licenses = c.get("licenses") if isinstance(c, dict) else None
        if not isinstance(licenses, list) or not licenses:
            problems.append(f"{where}: no licenses")
            continue
        for entry in licenses:
            if not isinstance(entry, dict):
                problems.append(f"{where}: licence {entry!r} is not an object")
            elif "expression" in entry:
                if len(licenses) != 1 or not SPDX_EXPRESSION.fullmatch(entry["expression"]):
                    problems.append(f"{where}: licence expression {entry['expression']!r}")
            elif not isinstance(entry.get("license"), dict) or not SPDX_ID.fullmatch(
                    str(entry["license"].get("id", ""))):
                problems.append(f"{where}: licence {entry!r} has no SPDX id")
    if len(set(refs)) != len(refs):
        problems.append("bom-refs are not unique")
    for d in doc.get("dependencies", []):
        for ref in [d.get("ref"), *d.get("dependsOn", [])]:
            if ref not in refs:
                problems.append(f"dependency on {ref!r}, which no component is")
    return problems


def link_command(ninja, build_dir, target, executable):
    """The link of target as the build runs it, as an argument list."""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "commands", target],
                         capture_output=True, text=True, check=True).stdout
    output = os.path.relpath(executable, build_dir)
    for line in reversed(out.splitlines()):
        for part in line.split(" && "):
            words = shlex.split(part)
            for i, w in enumerate(words[:-1]):
                if w == "-o" and words[i + 1] in (output, executable):
                    return words, i + 1
    raise AssertionError(f"no command of {target} writes {output}")


def traced_inputs(ninja, build_dir, target, executable, scratch):
    words, at = link_command(ninja, build_dir, target, executable)
    output = words[at]
    words[at] = scratch
    words = [w for w in words if "-Map=" not in w]
    # The build's own executable is never written (a failed link would remove it).
    assert output not in words, words
    run = subprocess.run([*words, "-Wl,--trace"], cwd=build_dir, capture_output=True,
                         text=True, check=False)
    if run.returncode != 0:
        raise AssertionError(f"the link again failed:\n{run.stderr}")
    inputs = set()
    for line in run.stdout.splitlines():
        path = os.path.normpath(os.path.join(build_dir, line.strip()))
        if not os.path.isfile(path):
            raise AssertionError(f"the linker's trace names {line!r}, which is no file")
        inputs.add(path)
    return inputs


def linked_files(doc, source_dir):
    files = set()
    for c in doc["components"]:
        for p in c.get("properties", []):
            if p["name"] == "halvern:linked-file":
                files.add(os.path.normpath(os.path.join(source_dir, p["value"])))
    return files


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--check-shape")
    p.add_argument("--build-dir")
    p.add_argument("--source-dir")
    p.add_argument("--ninja", default="ninja")
    p.add_argument("--target")
    p.add_argument("--executable")
    p.add_argument("--sbom")
    args = p.parse_args(argv)
    if args.check_shape:
        with open(args.check_shape, encoding="utf-8") as f:
            problems = shape_problems(json.load(f))
        for problem in problems:
            print(problem)
        return 1 if problems else 0

    with open(args.sbom, encoding="utf-8") as f:
        doc = json.load(f)
    failures = shape_problems(doc)
    build_dir = os.path.abspath(args.build_dir)
    with tempfile.TemporaryDirectory() as scratch_dir:
        scratch = os.path.join(scratch_dir, os.path.basename(args.executable))
        inputs = traced_inputs(args.ninja, build_dir, args.target, args.executable, scratch)
        with open(scratch, "rb") as a, open(args.executable, "rb") as b:
            if a.read() != b.read():
                failures.append("linked again, the executable is not the same: the command "
                                "taken is not the build's, or the link is not reproducible")
    listed = linked_files(doc, os.path.abspath(args.source_dir))
    own = build_dir.rstrip("/") + "/"
    for path in sorted(inputs):
        if not path.startswith(own) and path not in listed:
            failures.append(f"linked but not in the document: {path}")
    hashes = {h["alg"]: h["content"] for h in doc.get("metadata", {}).get("component", {})
              .get("hashes", [])}
    if hashes.get("SHA-256") != sha256(args.executable):
        failures.append(f"the document's SHA-256 {hashes.get('SHA-256')} is not the executable's")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(inputs)} inputs of the link, all in the document; SHA-256 matches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

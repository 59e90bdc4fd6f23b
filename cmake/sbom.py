#!/usr/bin/env python3
"""Writes the CycloneDX 1.5 document of one executable from its linker map.

Every input the linker loaded (the map's LOAD lines) is either the build tree's own (the
project's libraries and objects) or a file of cmake/sbom-components.json, which names its
component and licence. Its version is the pin of scripts/third-party for files under the
third-party prefix, else that of the Debian package holding it (dpkg). An input that the
table does not know, or that a package the table does not expect holds, is an error: the
document is not written and the build fails.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid


class SbomError(Exception):
    pass


def read_map_inputs(map_path):
    """The inputs of a GNU ld map, in link order, each once."""
    inputs = []
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("LOAD "):
                continue
            name = line[len("LOAD "):].rstrip("\n")
            # The linker's own placeholders for what it makes itself (the PE linker's import
            # stubs, the aarch64 one's branch stubs), not files.
            if name in ("dll stuff", "linker stubs"):
                continue
            if name not in inputs:
                inputs.append(name)
    if not inputs:
        raise SbomError(f"{map_path}: no LOAD lines: not a linker map")
    return inputs


def read_pins(third_party):
    """name -> version from the name_version=... lines of scripts/third-party."""
    pins = {}
    with open(third_party, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z0-9]+)_version=([^\s$()\"']+)\s*$", line)
            if m:
                pins[m.group(1)] = m.group(2)
    return pins


def inside(path, directory):
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def dpkg_owners(paths):
    """path -> owning binary package (as dpkg names it, maybe with :arch), for the paths
    dpkg knows. A merged /usr is tried under both spellings."""
    candidates = {}
    for p in paths:
        names = {os.path.normpath(p), os.path.realpath(p)}
        for n in list(names):
            if n.startswith("/usr/"):
                names.add(n[len("/usr"):])
            else:
                names.add("/usr" + n)
        candidates[p] = names
    every = sorted({n for names in candidates.values() for n in names})
    if not every:
        return {}
    out = subprocess.run(["dpkg-query", "-S", *every], capture_output=True, text=True,
                         check=False).stdout
    owner_of = {}
    for line in out.splitlines():
        packages, sep, path = line.partition(": ")
        if sep and "diversion" not in packages:
            owner_of[path] = packages.split(",")[0].strip()
    result = {}
    for p, names in candidates.items():
        for n in sorted(names):
            if n in owner_of:
                result[p] = owner_of[n]
                break
    return result


def dpkg_versions(packages):
    """package -> (name, version, source name, source version)."""
    if not packages:
        return {}
    out = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${Package}:${Architecture}\t${Version}\t${source:Package}\t${source:Version}\n",
         *sorted(packages)],
        capture_output=True, text=True, check=False).stdout
    result = {}
    for line in out.splitlines():
        full, version, source, source_version = line.split("\t")
        name = full.split(":")[0]
        for key in (full, name):
            result[key] = (name, version, source, source_version)
    return result


def choose(entries, file, *, pinned, owner):
    """The table entry for one input: the pinned one for a file of the third-party prefix,
    else the one expecting the package that holds it."""
    if isinstance(entries, dict):
        entries = [entries]
    if pinned:
        for e in entries:
            if "pin" in e:
                return e
        raise SbomError(f"{file}: in the third-party prefix, but its table entry has no pin")
    if owner is None:
        raise SbomError(f"{file}: no Debian package holds it (dpkg -S), and it is not in "
                        "the third-party prefix")
    package = owner.split(":")[0]
    for e in entries:
        if package in e.get("packages", []):
            return e
    raise SbomError(f"{file}: held by the Debian package {package}, which its table entry "
                    "does not expect")


def describe_inputs(inputs, table_section, *, build_dir, source_dir, prefix, pins, kind):
    """The components of the given files: [(entry, file, version, package info)]."""
    foreign = []
    for name in inputs:
        path = os.path.normpath(os.path.join(os.path.abspath(build_dir), name))
        if inside(path, build_dir):
            continue
        base = os.path.basename(path)
        if base not in table_section:
            raise SbomError(f"{path}: {kind} not in cmake/sbom-components.json: add it, with "
                            "its component and licence")
        foreign.append(path)
    owners = dpkg_owners([p for p in foreign if not inside(p, prefix)])
    versions = dpkg_versions({o for o in owners.values()})
    described = []
    for path in foreign:
        pinned = inside(path, prefix)
        owner = owners.get(path)
        entry = choose(table_section[os.path.basename(path)], path, pinned=pinned, owner=owner)
        # Below the checkout by its own name (.deps may be a link to another checkout's).
        top = os.path.normpath(os.path.abspath(source_dir))
        shown = os.path.relpath(path, top) if path.startswith(top + "/") else path
        if pinned:
            if entry["pin"] not in pins:
                raise SbomError(f"{path}: scripts/third-party has no {entry['pin']}_version")
            version = pins[entry["pin"]]
            described.append((entry, shown, version,
                              {"source": entry["source"], "sourceVersion": version}))
            continue
        if owner not in versions:
            raise SbomError(f"{path}: dpkg-query knows no package {owner}")
        package, package_version, source, source_version = versions[owner]
        # A package built from another source (a cross toolchain's) names in its own
        # version what it carries; the source's version would say nothing about it.
        version = source_version if source == entry["source"] else package_version
        described.append((entry, shown, version,
                          {"package": package, "packageVersion": package_version,
                           "source": source, "sourceVersion": source_version}))
    return described


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def purl(name, version, qualifiers=""):
    """A package URL of Debian's: an epoch goes into its own qualifier."""
    epoch, sep, rest = version.partition(":")
    if sep:
        version = rest
        qualifiers = f"{qualifiers}&epoch={epoch}" if qualifiers else f"epoch={epoch}"
    return f"pkg:deb/debian/{name}@{version}" + (f"?{qualifiers}" if qualifiers else "")


def licence(expression):
    if re.fullmatch(r"[A-Za-z0-9.+-]+", expression):
        return [{"license": {"id": expression}}]
    return [{"expression": expression}]


def tool_versions(tools):
    """'package version' of each tool program's Debian package, for whoever rebuilds."""
    owners = dpkg_owners([os.path.realpath(t) for t in tools])
    versions = dpkg_versions(set(owners.values()))
    shown = []
    for owner in sorted(set(owners.values())):
        if owner in versions:
            shown.append(f"{versions[owner][0]} {versions[owner][1]}")
    return shown


def document(args):
    pins = read_pins(args.third_party)
    common = dict(build_dir=args.build_dir, source_dir=args.source_dir, prefix=args.prefix,
                  pins=pins)
    with open(args.table, encoding="utf-8") as f:
        table = json.load(f)
    described = describe_inputs(read_map_inputs(args.map), table["libraries"], kind="library",
                                **common)
    described += describe_inputs(args.header, table["headers"], kind="header", **common)

    components = {}
    for entry, shown, version, package in described:
        ref = f"{entry['name']}@{version}"
        c = components.get(ref)
        if c is None:
            if "package" in package:
                url = purl(package["package"], package["packageVersion"])
            else:
                url = purl(package["source"], package["sourceVersion"], "arch=source")
            c = components[ref] = {
                "type": "library",
                "bom-ref": ref,
                "name": entry["name"],
                "version": version,
                "licenses": licence(entry["license"]),
                "purl": url,
                "properties": [
                    {"name": "debian:source", "value": package["source"]},
                    {"name": "debian:source-version", "value": package["sourceVersion"]},
                ],
            }
            if "package" in package:
                c["properties"].append({"name": "debian:package", "value": package["package"]})
        c["properties"].append({"name": "halvern:linked-file", "value": shown})

    digest = sha256(args.executable)
    product_ref = f"{args.name}@{args.version}"
    metadata = {
        "component": {
            "type": "application",
            "bom-ref": product_ref,
            "name": args.name,
            "version": args.version,
            "hashes": [{"alg": "SHA-256", "content": digest}],
            "properties": [{"name": "halvern:file", "value": os.path.basename(args.executable)}],
        },
        "properties": [{"name": "halvern:toolchain", "value": v}
                       for v in tool_versions(args.tool)],
    }
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        metadata["timestamp"] = datetime.datetime.fromtimestamp(
            int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    ordered = [components[r] for r in sorted(components)]
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                      f"{product_ref}/{digest}")),
        "version": 1,
        "metadata": metadata,
        "components": ordered,
        "dependencies": [{"ref": product_ref, "dependsOn": [c["bom-ref"] for c in ordered]}]
                        + [{"ref": c["bom-ref"]} for c in ordered],
    }


def main(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--map", required=True, help="the linker map of the executable")
    p.add_argument("--executable", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--table", required=True, help="cmake/sbom-components.json")
    p.add_argument("--third-party", required=True, help="scripts/third-party, for its pins")
    p.add_argument("--prefix", required=True, help="the third-party prefix, .deps/<target>/prefix")
    p.add_argument("--build-dir", required=True, help="inputs below it are the project's own")
    p.add_argument("--source-dir", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--header", action="append", default=[],
                   help="a header of a header-only library compiled in")
    p.add_argument("--tool", action="append", default=[],
                   help="a program of the toolchain, whose package version is recorded")
    args = p.parse_args(argv)
    try:
        os.remove(args.output)
    except FileNotFoundError:
        pass
    try:
        doc = document(args)
    except (SbomError, OSError) as e:
        print(f"sbom: {e}", file=sys.stderr)
        return 1
    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Writes the CycloneDX 1.5 document of one executable from its linker map.

Every input the linker loaded (the map's LOAD lines) is either the build tree's own (the
project's libraries and objects) or a file of cmake/sbom-components.json, which names its
component and licence. Its version is the pin of scripts/third-party for files under the
third-party prefix, else that of the Debian source package of the Debian package holding it
(dpkg). An input that the table does not know, or that a package the table does not expect
holds, is an error: the document is not written and the build fails.

Each component's package URL names the Debian source package, as Debian's advisories do,
at the version the component states. Beside the document goes a record of the files the
link read (--record); `sbom.py --check-inputs RECORD --stamp STAMP`, run before every link,
rewrites STAMP when one of them changed since, so that the link, which depends on STAMP,
runs again and the document follows an upgraded Debian library.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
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
    """package -> (name, version, architecture, source name, source version, built-using),
    built-using being {source: version} of the other sources it holds code of."""
    if not packages:
        return {}
    out = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${Package}:${Architecture}\t${Version}\t${Architecture}\t${source:Package}\t"
         "${source:Version}\t${Built-Using}\n",
         *sorted(packages)],
        capture_output=True, text=True, check=False).stdout
    result = {}
    for line in out.splitlines():
        full, version, arch, source, source_version, built_using = line.split("\t")
        name = full.split(":")[0]
        embedded = dict(re.findall(r"([a-z0-9][a-z0-9.+-]*) \(= ([^)\s]+)\)", built_using))
        for key in (full, name):
            result[key] = (name, version, arch, source, source_version, embedded)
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
        package, package_version, arch, source, source_version, _ = versions[owner]
        described.append((entry, shown, debian_source_of(entry, path, versions[owner]),
                          {"package": package, "packageVersion": package_version,
                           "arch": arch, "source": source, "sourceVersion": source_version}))
    return described


def debian_source_of(entry, path, package):
    """The version of the table entry's Debian source package that the holding package was
    built from. Advisories name source packages at source versions: a binNMU's +bN is a
    rebuild of the same source, and a cross toolchain's package (built from a source of its
    own, cross-toolchain-base, gcc-mingw-w64) holds the code of the source it names in its
    Built-Using field, at the version given there."""
    name, _, _, source, source_version, embedded = package
    if source == entry["source"]:
        return source_version
    if entry["source"] in embedded:
        return embedded[entry["source"]]
    raise SbomError(f"{path}: held by the Debian package {name}, built from {source}, which "
                    f"does not name the source {entry['source']} in its Built-Using field")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def percent_encoded(text):
    """A package URL's encoding of a name, version or qualifier value: letters, digits and
    .-_~ stay, the colon (a Debian epoch's) stays, all else (a + above all) is %XX."""
    return urllib.parse.quote(text, safe=":")


def purl(namespace, name, version, qualifiers):
    """A package URL of Debian's deb type: the name lowercased, the version whole (epoch
    and all), the qualifiers that have a value sorted by key."""
    pairs = sorted(f"{k.lower()}={percent_encoded(v)}" for k, v in qualifiers.items() if v)
    return (f"pkg:deb/{percent_encoded(namespace.lower())}/{percent_encoded(name.lower())}"
            f"@{percent_encoded(version)}" + (f"?{'&'.join(pairs)}" if pairs else ""))


def distribution(os_release):
    """(vendor, release) of the machine, as a package URL names them: ("debian", "debian-12")."""
    fields = {}
    with open(os_release, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                fields[key] = value.strip("\"'")
    vendor = fields.get("ID", "").lower()
    release = fields.get("VERSION_ID") or fields.get("VERSION_CODENAME")
    if not vendor or not release:
        raise SbomError(f"{os_release}: no ID and VERSION_ID (or VERSION_CODENAME)")
    return vendor, f"{vendor}-{release}"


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

    vendor, distro = distribution(args.os_release)
    components = {}
    for entry, shown, version, package in described:
        ref = f"{entry['name']}@{version}"
        c = components.get(ref)
        if c is None:
            # arch is that of the Debian package the file came from (all or amd64 for the
            # cross toolchains' packages, whatever they hold); a library built here from
            # the source package came from no Debian package of any architecture.
            url = purl(vendor, entry["source"], version,
                       {"arch": package.get("arch"), "distro": distro})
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
                c["properties"] += [
                    {"name": "debian:package", "value": package["package"]},
                    {"name": "debian:package-version", "value": package["packageVersion"]},
                ]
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


def foreign_inputs(map_path, build_dir):
    """The map's inputs from outside the build tree (whose own files the build tracks)."""
    top = os.path.abspath(build_dir)
    paths = [os.path.normpath(os.path.join(top, name)) for name in read_map_inputs(map_path)]
    return [p for p in paths if not inside(p, build_dir)]


def file_states(paths):
    """path -> what changes when a package upgrade, a rebuild or a copy replaces the file
    (dpkg writes a new file and renames it into place): size, mtime and inode."""
    states = {}
    for p in paths:
        try:
            st = os.stat(p)
            states[p] = [st.st_size, st.st_mtime_ns, st.st_ino]
        except OSError:
            states[p] = None
    return states


def write_atomically(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def check_inputs(record, stamp):
    """Rewrites stamp when a file the last link read differs from when it read it, or when
    there is no record of that link: the link depends on stamp and so runs again. Left
    alone (the build restats it), stamp keeps the link as it is. True when rewritten."""
    try:
        with open(record, encoding="utf-8") as f:
            recorded = json.load(f)["inputs"]
        changed = file_states(recorded) != recorded
    except (OSError, ValueError, KeyError, TypeError):
        recorded, changed = None, True
    if not changed and os.path.exists(stamp):
        return False
    try:
        before = os.stat(stamp).st_mtime_ns
    except FileNotFoundError:
        before = None
    write_atomically(stamp, json.dumps({"inputs": recorded and file_states(recorded)},
                                       indent=1, sort_keys=True) + "\n")
    # The build tells a rewritten stamp by its mtime: a coarse clock must not leave it
    # the same.
    if before is not None and os.stat(stamp).st_mtime_ns <= before:
        os.utime(stamp, ns=(before + 1, before + 1))
    return True


def main(argv):
    if argv[:1] == ["--check-inputs"]:
        p = argparse.ArgumentParser(prog="sbom.py --check-inputs")
        p.add_argument("--check-inputs", required=True, metavar="RECORD",
                       help="the record the last document's run wrote (--record)")
        p.add_argument("--stamp", required=True, help="the file the link depends on")
        args = p.parse_args(argv)
        check_inputs(args.check_inputs, args.stamp)
        return 0
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--map", required=True, help="the linker map of the executable")
    p.add_argument("--executable", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--record", help="where to note the files the link read, and their state")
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
    p.add_argument("--os-release", default="/etc/os-release",
                   help="the release whose packages these are, for the package URLs")
    args = p.parse_args(argv)
    for stale in [args.output, args.record]:
        try:
            if stale:
                os.remove(stale)
        except FileNotFoundError:
            pass
    try:
        # Taken before the document's lookups, so that a file replaced meanwhile shows as
        # changed at the next build.
        states = file_states(foreign_inputs(args.map, args.build_dir))
        doc = document(args)
    except (SbomError, OSError) as e:
        print(f"sbom: {e}", file=sys.stderr)
        return 1
    write_atomically(args.output, json.dumps(doc, indent=2) + "\n")
    if args.record:
        write_atomically(args.record, json.dumps({"inputs": states}, indent=1, sort_keys=True)
                         + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

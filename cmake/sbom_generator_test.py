#!/usr/bin/env python3
"""The document generator (sbom.py) on small linker maps: which inputs become which
components, at which versions, and which inputs fail it."""

import copy
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sbom  # noqa: E402
import sbom_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "sbom-components.json")
LIBC = "/usr/lib/x86_64-linux-gnu/libc.a"


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def debian_source_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${source:Version}", package],
                          capture_output=True, text=True, check=True).stdout


class Fixture:
    """A source tree with a build tree, a third-party prefix, pins and an executable."""

    def __init__(self, tmp, pins):
        self.source = os.path.join(tmp, "src")
        self.build = os.path.join(self.source, "build")
        self.prefix = os.path.join(self.source, ".deps", "linux", "prefix")
        os.makedirs(os.path.join(self.prefix, "lib"))
        os.makedirs(os.path.join(self.prefix, "include"))
        os.makedirs(self.build)
        self.third_party = os.path.join(tmp, "third-party")
        with open(self.third_party, "w") as f:
            f.write("#!/usr/bin/env bash\n")
            for name, version in pins.items():
                f.write(f"{name}_version={version}\n")
            f.write("gtest_version=$(dpkg-query -W -f='${Version}' googletest)\n")
        self.executable = os.path.join(self.build, "app")
        with open(self.executable, "wb") as f:
            f.write(b"\x7fELF not really, but bytes to hash")
        self.output = os.path.join(self.build, "app.cdx.json")
        self.map = os.path.join(self.build, "app.map")

    def prefix_file(self, relative):
        path = os.path.join(self.prefix, relative)
        open(path, "wb").close()
        return path

    def run(self, loads, headers=(), table=TABLE):
        with open(self.map, "w") as f:
            f.write("Archive member included to satisfy reference by file (symbol)\n\n")
            for load in loads:
                f.write(f"LOAD {load}\n")
        args = ["--map", self.map, "--executable", self.executable, "--output", self.output,
                "--table", table, "--third-party", self.third_party, "--prefix", self.prefix,
                "--build-dir", self.build, "--source-dir", self.source, "--name", "app",
                "--version", "v1"]
        for h in headers:
            args += ["--header", h]
        err = io.StringIO()
        with redirect_stderr(err):
            status = sbom.main(args)
        doc = None
        if os.path.exists(self.output):
            doc = read_json(self.output)
        return status, doc, err.getvalue()


def by_name(doc):
    return {c["name"]: c for c in doc["components"]}


def files_of(component):
    return [p["value"] for p in component["properties"] if p["name"] == "halvern:linked-file"]


class Generator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.f = Fixture(self.tmp.name, {"libzip": "1.7.3-1", "httplib": "0.11.4+ds-1+deb12u1",
                                         "libsodium": "1.0.18-1+deb12u1"})

    def test_components_of_the_link_with_their_versions_and_licences(self):
        zip_lib = self.f.prefix_file("lib/libzip.a")
        sodium = self.f.prefix_file("lib/libsodium.a")
        header = self.f.prefix_file("include/httplib.h")
        # The build tree's own inputs, relative to it as the linker names them, are left out;
        # libc.a comes by a path with .. in it, as the compiler driver passes it.
        status, doc, err = self.f.run(
            ["main/CMakeFiles/app.dir/main.cpp.o", "main/libdriver.a", zip_lib, sodium,
             "/usr/lib/gcc/x86_64-linux-gnu/12/../../../x86_64-linux-gnu/libc.a"],
            headers=[header])
        self.assertEqual(status, 0, err)
        self.assertEqual(sbom_test.shape_problems(doc), [])
        c = by_name(doc)
        self.assertEqual(sorted(c), ["cpp-httplib", "glibc", "libsodium", "libzip"])
        self.assertEqual(c["libzip"]["version"], "1.7.3-1")
        self.assertEqual(c["libzip"]["licenses"], [{"license": {"id": "BSD-3-Clause"}}])
        self.assertEqual(files_of(c["libzip"]), [".deps/linux/prefix/lib/libzip.a"])
        self.assertEqual(c["libsodium"]["version"], "1.0.18-1+deb12u1")
        self.assertEqual(c["libsodium"]["licenses"], [{"license": {"id": "ISC"}}])
        self.assertEqual(c["libsodium"]["purl"],
                         "pkg:deb/debian/libsodium@1.0.18-1+deb12u1?arch=source")
        self.assertEqual(c["cpp-httplib"]["version"], "0.11.4+ds-1+deb12u1")
        self.assertEqual(c["glibc"]["version"], debian_source_version("libc6-dev"))
        self.assertEqual(files_of(c["glibc"]), [LIBC])
        digest = doc["metadata"]["component"]["hashes"][0]
        self.assertEqual(digest["alg"], "SHA-256")
        self.assertEqual(digest["content"], sbom.sha256(self.f.executable))
        self.assertEqual(doc["dependencies"][0]["dependsOn"],
                         [x["bom-ref"] for x in doc["components"]])

    def test_inputs_that_fail_the_document(self):
        unknown = self.f.prefix_file("lib/libnew.a")
        zstd = "/usr/lib/x86_64-linux-gnu/libzstd.a"
        narrowed = os.path.join(self.tmp.name, "table.json")
        table = read_json(TABLE)
        table["libraries"]["libc.a"]["packages"] = ["zlib1g-dev"]
        with open(narrowed, "w") as out:
            json.dump(table, out)
        missing_pin = self.f.prefix_file("lib/libisal.a")
        cases = [
            ("a library the table does not know", [unknown], TABLE, "libnew.a"),
            ("a library of a package the table does not expect", [LIBC], narrowed,
             "libc6-dev"),
            ("a pinned library without its pin", [missing_pin], TABLE, "isal_version"),
            ("a file outside the prefix that no package holds",
             [os.path.join(self.tmp.name, "libz.a")], TABLE, "no Debian package"),
        ]
        if os.path.exists(zstd):
            cases.append(("a system library the table does not know", [zstd], TABLE,
                          "libzstd.a"))
        open(os.path.join(self.tmp.name, "libz.a"), "wb").close()
        for what, loads, table_path, named in cases:
            with self.subTest(what):
                # A document of an earlier link must not outlive a failed one.
                with open(self.f.output, "w") as stale:
                    stale.write("{}")
                status, doc, err = self.f.run(loads, table=table_path)
                self.assertEqual(status, 1)
                self.assertIsNone(doc)
                self.assertIn(named, err)

    def test_a_map_without_inputs_is_refused(self):
        status, doc, err = self.f.run([])
        self.assertEqual(status, 1)
        self.assertIn("no LOAD lines", err)

    def test_the_epoch_of_a_debian_version_is_a_qualifier(self):
        self.assertEqual(sbom.purl("zlib1g-dev", "1:1.2.13.dfsg-1"),
                         "pkg:deb/debian/zlib1g-dev@1.2.13.dfsg-1?epoch=1")
        self.assertEqual(sbom.purl("libzip", "1.7.3-1", "arch=source"),
                         "pkg:deb/debian/libzip@1.7.3-1?arch=source")


class Shape(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        f = Fixture(tmp.name, {"libzip": "1.7.3-1"})
        status, self.doc, err = f.run([f.prefix_file("lib/libzip.a"), LIBC])
        self.assertEqual(status, 0, err)

    def test_each_broken_field_is_named(self):
        def drop(key):
            return lambda d: d.pop(key)

        def set_(path, value):
            def change(d):
                *parents, last = path
                for p in parents:
                    d = d[p]
                d[last] = value
            return change

        cases = [
            ("bomFormat", drop("bomFormat")),
            ("specVersion", set_(["specVersion"], "1.4")),
            ("version", set_(["version"], "1")),
            ("serialNumber", set_(["serialNumber"], "1234")),
            ("metadata.component", set_(["metadata"], {})),
            ("type", set_(["components", 0, "type"], "archive")),
            ("no name", set_(["components", 0, "name"], "")),
            ("no version", drop_component_key("version")),
            ("no licenses", set_(["components", 0, "licenses"], [])),
            ("SPDX id", set_(["components", 0, "licenses"], [{"license": {"name": ""}}])),
            ("hex digits", set_(["metadata", "component", "hashes"],
                                [{"alg": "SHA-256", "content": "abc"}])),
            ("dependency", set_(["dependencies"], [{"ref": "nothing@1"}])),
            ("no components", set_(["components"], [])),
        ]
        self.assertEqual(sbom_test.shape_problems(self.doc), [])
        for named, change in cases:
            with self.subTest(named):
                doc = copy.deepcopy(self.doc)
                change(doc)
                problems = sbom_test.shape_problems(doc)
                self.assertTrue(any(named in p for p in problems), problems)


def drop_component_key(key):
    return lambda d: d["components"][0].pop(key)


if __name__ == "__main__":
    unittest.main()

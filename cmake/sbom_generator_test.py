#!/usr/bin/env python3
"""The document generator (sbom.py) on small linker maps: which inputs become which
components, at which versions and package URLs, and which inputs fail it; and, on a small
CMake project of its own, that a replaced library makes the build link again."""

import copy
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sbom  # noqa: E402
import sbom_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "sbom-components.json")
LIBC = "/usr/lib/x86_64-linux-gnu/libc.a"


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def debian_field(package, field):
    return subprocess.run(["dpkg-query", "-W", "-f", "${" + field + "}", package],
                          capture_output=True, text=True, check=True).stdout


FAKE_DPKG_QUERY = r"""#!@PYTHON@
# dpkg-query -S and -W as Debian's answers them, from packages.json beside it.
import json, os, re, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "packages.json")) as f:
    packages = json.load(f)
def shown(name, p):
    return name if p["Architecture"] == "all" else name + ":" + p["Architecture"]
status = 0
if sys.argv[1] == "-S":
    for path in sys.argv[2:]:
        owners = [shown(n, p) for n, p in packages.items() if path in p["files"]]
        if owners:
            print(", ".join(owners) + ": " + path)
        else:
            print("dpkg-query: no path found matching pattern " + path, file=sys.stderr)
            status = 1
else:
    assert sys.argv[1:3] == ["-W", "-f"], sys.argv
    for wanted in sys.argv[4:]:
        name = wanted.split(":")[0]
        if name not in packages:
            print("dpkg-query: no packages found matching " + wanted, file=sys.stderr)
            status = 1
            continue
        fields = dict(packages[name], Package=name)
        fields.setdefault("source:Package", name)
        fields.setdefault("source:Version", fields["Version"])
        print(re.sub(r"\$\{([^}]+)\}", lambda m: fields.get(m.group(1), ""), sys.argv[3]),
              end="")
sys.exit(status)
"""


class FakeDpkg:
    """A dpkg-query first on PATH, answering for the packages given to install()."""

    def __init__(self, tmp):
        self.bin = os.path.join(tmp, "fake-dpkg")
        os.makedirs(self.bin)
        self.packages = {}
        script = os.path.join(self.bin, "dpkg-query")
        with open(script, "w") as f:
            f.write(FAKE_DPKG_QUERY.replace("@PYTHON@", sys.executable))
        os.chmod(script, 0o755)
        self.install()

    def install(self, **packages):
        """name={"files": [...], "Version": ..., "Architecture": ..., "source:Package": ...,
        "source:Version": ..., "Built-Using": ...}"""
        self.packages.update(packages)
        with open(os.path.join(self.bin, "packages.json"), "w") as f:
            json.dump(self.packages, f)

    def path(self):
        return self.bin + os.pathsep + os.environ["PATH"]

    def on_path(self):
        return mock.patch.dict(os.environ, {"PATH": self.path()})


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
        self.os_release = os.path.join(tmp, "os-release")
        with open(self.os_release, "w") as f:
            f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\nID=debian\n')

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
                "--version", "v1", "--os-release", self.os_release]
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


def property_of(component, name):
    return [p["value"] for p in component["properties"] if p["name"] == name]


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
                         "pkg:deb/debian/libsodium@1.0.18-1%2Bdeb12u1?distro=debian-12")
        self.assertEqual(c["cpp-httplib"]["version"], "0.11.4+ds-1+deb12u1")
        # This machine's own dpkg: glibc by its source package, at its source version,
        # with the architecture of the package holding libc.a (the rest, the version's
        # encoding above all, shape_problems checks).
        self.assertEqual(c["glibc"]["version"], debian_field("libc6-dev", "source:Version"))
        self.assertTrue(c["glibc"]["purl"].startswith("pkg:deb/debian/glibc@"), c["glibc"])
        self.assertTrue(c["glibc"]["purl"].endswith(
            f"?arch={debian_field('libc6-dev', 'Architecture')}&distro=debian-12"), c["glibc"])
        self.assertEqual(property_of(c["glibc"], "debian:package"), ["libc6-dev"])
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

    def test_package_urls_of_debian_packages(self):
        """Each library held by a Debian package (dpkg-query answering as it does for the
        packages named), or built from a pinned source package, and its component."""
        cases = [
            # what, file, its package (None: the third-party prefix's), pins,
            # then the component's name and version and its package URL.
            ("a package of its own source", "libc.a",
             {"libc6-dev": {"Architecture": "amd64", "Version": "2.36-9+deb12u14",
                            "source:Package": "glibc"}}, {},
             "glibc", "2.36-9+deb12u14",
             "pkg:deb/debian/glibc@2.36-9%2Bdeb12u14?arch=amd64&distro=debian-12"),
            ("a binNMU: the source's version, without +b1", "libre2.a",
             {"libre2-dev": {"Architecture": "amd64", "Version": "20220601+dfsg-1+b1",
                             "source:Package": "re2", "source:Version": "20220601+dfsg-1",
                             "Built-Using": "unicode-data (= 15.0.0-1)"}}, {},
             "re2", "20220601+dfsg-1",
             "pkg:deb/debian/re2@20220601%2Bdfsg-1?arch=amd64&distro=debian-12"),
            ("an epoch: its colon stays", "libz.a",
             {"zlib1g-dev": {"Architecture": "amd64", "Version": "1:1.2.13.dfsg-1",
                             "source:Package": "zlib"}}, {},
             "zlib", "1:1.2.13.dfsg-1",
             "pkg:deb/debian/zlib@1:1.2.13.dfsg-1?arch=amd64&distro=debian-12"),
            ("a backport: its tilde stays, its plus is encoded", "libstdc++.a",
             {"libstdc++-12-dev": {"Architecture": "amd64", "Version": "12.2.0-14~bpo12+1",
                                   "source:Package": "gcc-12"}}, {},
             "libstdc++", "12.2.0-14~bpo12+1",
             "pkg:deb/debian/gcc-12@12.2.0-14~bpo12%2B1?arch=amd64&distro=debian-12"),
            ("the aarch64 cross libc: glibc at its Built-Using version", "libc.a",
             {"libc6-dev-arm64-cross": {
                 "Architecture": "all", "Version": "2.36-8cross1",
                 "source:Package": "cross-toolchain-base", "source:Version": "66",
                 "Built-Using": "binutils (= 2.40-2), linux (= 6.1.4-1), gcc-12 (= 12.2.0-14),"
                                " glibc (= 2.36-8)"}}, {},
             "glibc", "2.36-8", "pkg:deb/debian/glibc@2.36-8?arch=all&distro=debian-12"),
            ("the mingw-w64 libstdc++ of a binNMU of gcc-mingw-w64", "libstdc++.a",
             {"g++-mingw-w64-x86-64-posix": {
                 "Architecture": "amd64", "Version": "12.2.0-14+deb12u1+25.2+b1",
                 "source:Package": "gcc-mingw-w64", "source:Version": "25.2",
                 "Built-Using": "gcc-12 (= 12.2.0-14+deb12u1)"}}, {},
             "libstdc++", "12.2.0-14+deb12u1",
             "pkg:deb/debian/gcc-12@12.2.0-14%2Bdeb12u1?arch=amd64&distro=debian-12"),
            ("the mingw-w64 runtime", "libmingwex.a",
             {"mingw-w64-x86-64-dev": {"Architecture": "all", "Version": "10.0.0-3",
                                       "source:Package": "mingw-w64"}}, {},
             "mingw-w64-runtime", "10.0.0-3",
             "pkg:deb/debian/mingw-w64@10.0.0-3?arch=all&distro=debian-12"),
            ("built here from its source package: no architecture", "libsodium.a", None,
             {"libsodium": "1.0.18-1+deb12u1"},
             "libsodium", "1.0.18-1+deb12u1",
             "pkg:deb/debian/libsodium@1.0.18-1%2Bdeb12u1?distro=debian-12"),
            ("built here, with an epoch", "libz.a", None, {"zlib": "1:1.2.13.dfsg-1"},
             "zlib", "1:1.2.13.dfsg-1", "pkg:deb/debian/zlib@1:1.2.13.dfsg-1?distro=debian-12"),
        ]
        for what, base, package, pins, name, version, url in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                f = Fixture(tmp, pins)
                dpkg = FakeDpkg(tmp)
                if package is None:
                    path = f.prefix_file("lib/" + base)
                else:
                    path = os.path.join(tmp, "system", base)
                    os.makedirs(os.path.dirname(path))
                    open(path, "wb").close()
                    (holder, fields), = package.items()
                    dpkg.install(**{holder: dict(fields, files=[path])})
                with dpkg.on_path():
                    status, doc, err = f.run([path])
                self.assertEqual(status, 0, err)
                self.assertEqual(sbom_test.shape_problems(doc), [])
                (c,) = doc["components"]
                self.assertEqual((c["name"], c["version"], c["purl"]), (name, version, url))
                self.assertEqual(c["bom-ref"], f"{name}@{version}")
                if package is not None:
                    self.assertEqual(property_of(c, "debian:package"), [holder])
                    self.assertEqual(property_of(c, "debian:package-version"),
                                     [fields["Version"]])

    def test_a_cross_package_that_does_not_name_the_source_fails(self):
        dpkg = FakeDpkg(self.tmp.name)
        libc = os.path.join(self.tmp.name, "libc.a")
        open(libc, "wb").close()
        dpkg.install(**{"libc6-dev-arm64-cross": {
            "files": [libc], "Architecture": "all", "Version": "2.36-8cross1",
            "source:Package": "cross-toolchain-base", "source:Version": "66",
            "Built-Using": "gcc-12 (= 12.2.0-14)"}})
        with dpkg.on_path():
            status, doc, err = self.f.run([libc])
        self.assertEqual(status, 1)
        self.assertIsNone(doc)
        self.assertIn("cross-toolchain-base", err)
        self.assertIn("glibc", err)

    def test_package_url_encoding(self):
        cases = [
            (("debian", "libstdc++-12-dev", "12.2.0-14", {}),
             "pkg:deb/debian/libstdc%2B%2B-12-dev@12.2.0-14"),
            (("debian", "attr", "1:2.4.47-2+b1", {"arch": "amd64"}),
             "pkg:deb/debian/attr@1:2.4.47-2%2Bb1?arch=amd64"),
            (("Debian", "Dpkg", "1.19.0.4~rc1", {"distro": "debian-12", "arch": "i386"}),
             "pkg:deb/debian/dpkg@1.19.0.4~rc1?arch=i386&distro=debian-12"),
            (("debian", "zlib", "1.2.13", {"arch": None, "distro": "debian-12"}),
             "pkg:deb/debian/zlib@1.2.13?distro=debian-12"),
            (("debian", "odd name", "1 2/3", {"distro": "a b&c"}),
             "pkg:deb/debian/odd%20name@1%202%2F3?distro=a%20b%26c"),
        ]
        for arguments, url in cases:
            with self.subTest(url):
                self.assertEqual(sbom.purl(*arguments), url)

    def test_the_distribution_from_os_release(self):
        cases = [
            ('ID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n', ("debian", "debian-12")),
            ("ID=debian\nVERSION_CODENAME=trixie\n", ("debian", "debian-trixie")),
            ("ID='Debian'\nVERSION_ID='12'\n", ("debian", "debian-12")),
        ]
        path = os.path.join(self.tmp.name, "os-release")
        for text, expected in cases:
            with self.subTest(text):
                with open(path, "w") as f:
                    f.write(text)
                self.assertEqual(sbom.distribution(path), expected)
        with open(path, "w") as f:
            f.write('NAME="something"\n')
        with self.assertRaises(sbom.SbomError):
            sbom.distribution(path)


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
            ("percent-encoded", libzip_purl("pkg:deb/debian/libzip@1.7.3-1+b1?distro=debian-12")),
            ("another version", libzip_purl("pkg:deb/debian/libzip@1.7.3-2?distro=debian-12")),
            ("not sorted",
             libzip_purl("pkg:deb/debian/libzip@1.7.3-1?distro=debian-12&arch=amd64")),
            ("no distro", libzip_purl("pkg:deb/debian/libzip@1.7.3-1")),
            ("percent-encoded",
             libzip_purl("pkg:deb/debian/libstdc++@1.7.3-1?distro=debian-12")),
        ]
        self.assertEqual(sbom_test.shape_problems(self.doc), [])
        for named, change in cases:
            with self.subTest(named):
                doc = copy.deepcopy(self.doc)
                change(doc)
                problems = sbom_test.shape_problems(doc)
                self.assertTrue(any(named in p for p in problems), problems)


RELINK_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(app C CXX)
set(HALVERN_VERSION v1)
set(HALVERN_DEPS_PREFIX ${CMAKE_SOURCE_DIR}/prefix)
set(HTTPLIB_INCLUDE_DIR ${HALVERN_DEPS_PREFIX}/include)
include(@SBOM_CMAKE@)
add_executable(app main.c)
# As libc.a is in the real build: found by the compiler driver, not named to CMake.
target_link_options(app PRIVATE -nostdlib -static -Wl,-e,entry -L@SYSTEM@)
target_link_libraries(app PRIVATE -lre2)
halvern_add_sbom(app)
"""


class Relink(unittest.TestCase):
    """A small project linking a Debian package's library the way the installer links
    libc.a: a build after the package's upgrade links again and writes the new version."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.source = os.path.join(self.tmp, "src")
        self.build = os.path.join(self.tmp, "build")
        self.system = os.path.join(self.tmp, "usr-lib")
        os.makedirs(os.path.join(self.source, "prefix", "include"))
        os.makedirs(os.path.join(self.source, "scripts"))
        os.makedirs(self.system)
        open(os.path.join(self.source, "prefix", "include", "httplib.h"), "w").close()
        with open(os.path.join(self.source, "scripts", "third-party"), "w") as f:
            f.write("httplib_version=0.11.4+ds-1+deb12u1\n")
        with open(os.path.join(self.source, "main.c"), "w") as f:
            f.write("extern int re2_release;\nint entry(void) { return re2_release; }\n")
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as f:
            f.write(RELINK_PROJECT.replace("@SBOM_CMAKE@", os.path.join(HERE, "Sbom.cmake"))
                    .replace("@SYSTEM@", self.system))
        self.library = os.path.join(self.system, "libre2.a")
        self.dpkg = FakeDpkg(self.tmp)

    def upgrade(self, release, version, source_version):
        """What dpkg does: the new archive written beside the old one and renamed over it,
        and the package's new version in its database."""
        obj = os.path.join(self.tmp, "re2.o")
        c = os.path.join(self.tmp, "re2.c")
        with open(c, "w") as f:
            f.write(f"int re2_release = {release};\n")
        subprocess.run(["cc", "-c", c, "-o", obj], check=True)
        new = self.library + ".dpkg-new"
        subprocess.run(["ar", "rcs", new, obj], check=True)
        os.replace(new, self.library)
        self.dpkg.install(**{"libre2-dev": {
            "files": [self.library], "Architecture": "amd64", "Version": version,
            "source:Package": "re2", "source:Version": source_version}})

    def build_once(self):
        """The build's output, and whether it linked app."""
        run = subprocess.run([shutil.which("cmake"), "--build", self.build],
                             env=dict(os.environ, PATH=self.dpkg.path()),
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return "Linking C executable app" in run.stdout

    def re2(self):
        (c,) = [c for c in read_json(os.path.join(self.build, "app.cdx.json"))["components"]
                if c["name"] == "re2"]
        return c["version"], c["purl"]

    def test_an_upgraded_library_is_linked_again_and_its_version_written(self):
        _, distro = sbom.distribution("/etc/os-release")
        self.upgrade(1, "20220601+dfsg-1+b1", "20220601+dfsg-1")
        subprocess.run([shutil.which("cmake"), "-S", self.source, "-B", self.build,
                        "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, capture_output=True)
        steps = [
            # what happened before the build, whether it links, and re2's version, then
            # the version as its package URL has it
            ("the first build", lambda: None, True, "20220601+dfsg-1", "20220601%2Bdfsg-1"),
            ("nothing changed", lambda: None, False, "20220601+dfsg-1", "20220601%2Bdfsg-1"),
            ("an upgrade", lambda: self.upgrade(2, "20220601+dfsg-2", "20220601+dfsg-2"),
             True, "20220601+dfsg-2", "20220601%2Bdfsg-2"),
            ("nothing changed since", lambda: None, False, "20220601+dfsg-2",
             "20220601%2Bdfsg-2"),
            ("a binNMU of it", lambda: self.upgrade(3, "20220601+dfsg-2+b1", "20220601+dfsg-2"),
             True, "20220601+dfsg-2", "20220601%2Bdfsg-2"),
        ]
        for what, change, links, version, in_url in steps:
            with self.subTest(what):
                change()
                self.assertEqual(self.build_once(), links)
                self.assertEqual(self.re2(), (
                    version, f"pkg:deb/debian/re2@{in_url}?arch=amd64&distro={distro}"))
                # The document is that of the executable beside it.
                self.assertEqual(read_json(os.path.join(self.build, "app.cdx.json"))
                                 ["metadata"]["component"]["hashes"][0]["content"],
                                 sbom.sha256(os.path.join(self.build, "app")))


def libzip_purl(url):
    def change(d):
        (c,) = [c for c in d["components"] if c["name"] == "libzip"]
        c["purl"] = url
    return change


def drop_component_key(key):
    return lambda d: d["components"][0].pop(key)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""scripts/reproducible on an executable and on small projects of its own shape.

--compare on an executable and copies of it with one byte changed: the same file passes,
and a changed one fails naming the section that holds the first difference (or a header,
outside every section). The whole check on a git project whose scripts/build and
scripts/build-windows compile a C program with the compiler: a build that takes in its
directory, its time or what else differs between this checkout and the independent clone
fails, one that takes in none of them passes, and the clone builds what the working tree
holds, changes not yet committed included.

  reproducible_test.py EXECUTABLE
"""

import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reproducible")
EXECUTABLE = None

# The project's build scripts, as the check runs them in both trees: a C program whose
# output names what embed.sh puts into EMBED (and FLAGS), built into the executable's place.
BUILD = r"""#!/bin/sh
set -eu
cd "$(dirname "$0")/.."
out=$1
mkdir -p "$(dirname "$out")" .deps
touch .deps/built
FLAGS= EMBED=
. ./embed.sh
cc -O2 $FLAGS -DEMBED="\"$EMBED\"" -o "$out" "$PWD/main.c"
"""
MAIN = r"""#include <stdio.h>
int main(void) {
#ifdef WITH_FILE
  puts(__FILE__);
#endif
#ifdef WITH_TIME
  puts(__DATE__ " " __TIME__);
#endif
  puts(EMBED);
  return 0;
}
"""


def sections(path):
    """name -> (file offset, size) of the sections with bytes in the file."""
    out = subprocess.run(["objdump", "-h", "-w", path], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) > 6 and words[0].isdigit() and "CONTENTS" in line:
            found[words[1]] = (int(words[5], 16), int(words[2], 16))
    return found


class Compare(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def changed_copy(self, offset):
        copy = os.path.join(self.dir, f"changed-at-{offset}")
        shutil.copyfile(EXECUTABLE, copy)
        with open(copy, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)
            f.seek(offset)
            f.write(bytes([byte[0] ^ 0xFF]))
        return copy

    def compare(self, other, locale="C.UTF-8"):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG"))}
        if locale:
            env["LC_ALL"] = locale
        return subprocess.run([SCRIPT, "--compare", EXECUTABLE, other], capture_output=True,
                              text=True, check=False, env=env)

    def test_the_same_file_passes(self):
        copy = os.path.join(self.dir, "copy")
        shutil.copyfile(EXECUTABLE, copy)
        run = self.compare(copy)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("the same", run.stdout)

    def test_a_difference_is_placed_in_its_section(self):
        found = sections(EXECUTABLE)
        data = ".rdata" if ".rdata" in found else ".rodata"  # PE's name, ELF's
        cases = [("in the middle of the code", ".text", 0.5),
                 ("at the first byte of the read-only data", data, 0.0),
                 ("at the last byte of the read-only data", data, 1.0)]
        # cmp words its finding by locale ("byte" in C.UTF-8, "char" with none set).
        for (what, name, at), locale in itertools.product(cases, ["C.UTF-8", "C", None]):
            with self.subTest(what, locale=locale):
                offset, size = found[name]
                run = self.compare(self.changed_copy(offset + min(int(size * at), size - 1)),
                                   locale)
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"in section: {name}\n", run.stderr)
                self.assertIn(f"objdump -d -j {name}", run.stderr)

    def test_a_difference_in_the_file_header_is_a_header(self):
        # Byte 0x3c of a PE file and byte 0x28 of an ELF one: the offsets of their
        # section tables, in the header before every section.
        run = self.compare(self.changed_copy(0x28))
        self.assertEqual(run.returncode, 1)
        self.assertIn("in section: none: a header", run.stderr)


class TwoTrees(unittest.TestCase):
    """The check itself, on a project whose builds take in what embed.sh says."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tree = os.path.join(tmp.name, "project")
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.tree, "scripts", "reproducible"))
        for name, out in (("build", "build/halvern-installer"),
                          ("build-windows", "build-windows/halvern-installer.exe")):
            self.write(f"scripts/{name}", BUILD.replace("out=$1", f"out={out}"), mode=0o755)
        self.write("main.c", MAIN)
        self.write(".gitignore", ".deps/\nbuild*/\n")
        self.write("data.txt", "committed\n")

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.tree, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def git(self, *args):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@localhost", *args],
                       cwd=self.tree, check=True, capture_output=True)

    def commit(self, embed):
        self.write("embed.sh", embed)
        self.git("init", "-q")
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "project")

    def check(self, *targets):
        # A fixed time, zone and locale on this side, and the cache as a developer has it
        # (whatever the caller's, e.g. a run with the cache off): the clone's differ.
        env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000", TZ="UTC0", LC_ALL="C.UTF-8")
        env.pop("CCACHE_DISABLE", None)
        return subprocess.run([os.path.join(self.tree, "scripts", "reproducible"), *targets],
                              cwd=self.tree, env=env, capture_output=True, text=True,
                              check=False)

    def test_what_differs_between_the_trees_is_caught(self):
        # What the build takes in, and whether that is the tree's own directory.
        cases = [
            ("the source's absolute name", "FLAGS=-DWITH_FILE", True),
            ("the directory, by the shell", 'EMBED="$PWD"', True),
            ("the time of the build", "FLAGS=-DWITH_TIME", False),
            ("the umask", 'EMBED="$(umask)"', False),
            ("the time zone", 'EMBED="$(date +%z)"', False),
            ("the locale", 'EMBED="$(locale charmap)"', False),
            ("the home directory", 'EMBED="$HOME"', False),
            ("whether the compiler cache is on", 'EMBED="${CCACHE_DISABLE:-}"', False),
            ("what an earlier build left in .deps", 'EMBED="$(ls .deps | tr "\\n" " ")"', False),
        ]
        for what, embed, holds_directory in cases:
            with self.subTest(what):
                self.setUp()
                self.commit(embed + "\n")
                os.makedirs(os.path.join(self.tree, ".deps"))
                open(os.path.join(self.tree, ".deps", "left-from-earlier"), "w").close()
                run = self.check("linux")
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn("NOT reproducible: build/halvern-installer", run.stderr)
                named = "holds its build directory:\n    " + self.tree
                self.assertEqual(named in run.stderr, holds_directory, run.stderr)

    def test_a_build_of_neither_where_nor_when_passes(self):
        cases = [
            ("fixed text", "EMBED=fixed"),
            ("the source's name, its directory mapped out",
             'FLAGS="-DWITH_FILE -ffile-prefix-map=$PWD/="'),
            ("the time, taken from the last commit",
             'FLAGS=-DWITH_TIME; export SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"'),
        ]
        for what, embed in cases:
            with self.subTest(what):
                self.setUp()
                self.commit(embed + "\n")
                run = self.check("linux")
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("reproducible: build/halvern-installer", run.stdout)

    def test_the_clone_builds_the_working_tree(self):
        # The version as the project reads it, a committed file changed and a new one.
        self.commit('EMBED="$(git describe --always --dirty) $(cat data.txt new.txt | tr -d "\\n")"\n')
        self.write("data.txt", "changed, not committed\n")
        self.write("new.txt", "not added\n")
        run = self.check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for exe in ("build/halvern-installer", "build-windows/halvern-installer.exe"):
            self.assertIn(f"reproducible: {exe} of ", run.stdout)
        self.assertIn("-dirty", run.stdout)

    def test_each_executable_is_compared(self):
        self.commit('[ "$out" = build/halvern-installer ] || EMBED="$PWD"\n')
        run = self.check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("reproducible: build/halvern-installer", run.stdout)
        self.assertIn("NOT reproducible: build-windows/halvern-installer.exe", run.stderr)


if __name__ == "__main__":
    EXECUTABLE = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""scripts/reproducible --compare on an executable and copies of it with one byte changed:
the same file passes, and a changed one fails naming the section that holds the first
difference (or a header, outside every section).

  reproducible_test.py EXECUTABLE
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reproducible")
EXECUTABLE = None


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

    def compare(self, other):
        return subprocess.run([SCRIPT, "--compare", EXECUTABLE, other], capture_output=True,
                              text=True, check=False)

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
        for what, name, at in cases:
            with self.subTest(what):
                offset, size = found[name]
                run = self.compare(self.changed_copy(offset + min(int(size * at), size - 1)))
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"in section: {name}\n", run.stderr)
                self.assertIn(f"objdump -d -j {name}", run.stderr)

    def test_a_difference_in_the_file_header_is_a_header(self):
        # Byte 0x3c of a PE file and byte 0x28 of an ELF one: the offsets of their
        # section tables, in the header before every section.
        run = self.compare(self.changed_copy(0x28))
        self.assertEqual(run.returncode, 1)
        self.assertIn("in section: none: a header", run.stderr)


if __name__ == "__main__":
    EXECUTABLE = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""Cases of debian_sources.py over apt directories of either form, as Debian's installer,
a bootstrap tool or a cloud image leave them."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "debian_sources.py")

DEB822_IMAGE = """\
Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

VENDOR_DEB822 = """\
Types: deb
URIs: https://vendor.example/node_20.x
Suites: nodistro
Components: main
"""

EMBEDDED_KEY = """\
Types: deb deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----

Enabled: no
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
"""

ONE_LINE_INSTALLER = """\
#deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST]/ bookworm main

deb http://deb.debian.org/debian/ bookworm main non-free-firmware
deb-src http://deb.debian.org/debian/ bookworm main non-free-firmware

deb http://security.debian.org/debian-security bookworm-security main  # security
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian/ bookworm-updates main
deb https://vendor.example/apt cloud-sdk-bookworm main
deb http://archive.debian.org/debian bullseye main
"""


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Convert(unittest.TestCase):
    def run_on(self, files):
        """Runs the script over an apt directory holding FILES; returns (status, stderr,
        {written name: text})."""
        with tempfile.TemporaryDirectory() as tmp:
            apt = os.path.join(tmp, "etc apt")
            os.makedirs(os.path.join(apt, "sources.list.d"))
            for name, text in files.items():
                with open(os.path.join(apt, name), "w") as f:
                    f.write(text)
            out = os.path.join(tmp, "parts")
            os.makedirs(out)
            # Left over from an earlier run with other sources: never kept.
            with open(os.path.join(out, "old.sources"), "w") as f:
                f.write("Types: deb-src\n")
            before = {n: read_text(os.path.join(apt, n)) for n in files}
            r = subprocess.run([sys.executable, SCRIPT, "bookworm", out, apt],
                               capture_output=True, text=True)
            after = {n: read_text(os.path.join(apt, n)) for n in files}
            self.assertEqual(before, after, "the machine's apt files are only read")
            written = {n: read_text(os.path.join(out, n)) for n in sorted(os.listdir(out))}
            return r.returncode, r.stderr, written

    def test_each_form_gives_the_release_entries_as_deb_src(self):
        cases = [
            ("deb822 only, as a cloud image has it",
             {"sources.list.d/debian.sources": DEB822_IMAGE,
              "sources.list.d/nodesource.sources": VENDOR_DEB822},
             {"debian.sources": DEB822_IMAGE.replace("Types: deb\n", "Types: deb-src\n")
                                .replace("# http://snapshot.example/archive/debian/"
                                         "20250520T000000Z\n", "")}),
            ("one line only, as the installer and a bootstrap tool write it",
             {"sources.list": ONE_LINE_INSTALLER},
             {"deb-src.list":
              "deb-src http://deb.debian.org/debian/ bookworm main non-free-firmware\n"
              "deb-src http://security.debian.org/debian-security bookworm-security main\n"
              "deb-src [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
              " http://deb.debian.org/debian/ bookworm-updates main\n"}),
            ("both, a .list file in sources.list.d among them",
             {"sources.list": "deb http://deb.debian.org/debian bookworm main\n",
              "sources.list.d/extra.list": "deb http://mirror.example/debian bookworm-updates main\n"
                                           "deb http://deb.debian.org/debian bookworm main\n",
              "sources.list.d/vendor.sources": VENDOR_DEB822,
              "sources.list.d/keyed.sources": EMBEDDED_KEY},
             {"deb-src.list": "deb-src http://deb.debian.org/debian bookworm main\n"
                              "deb-src http://mirror.example/debian bookworm-updates main\n",
              "keyed.sources": EMBEDDED_KEY.split("\n\n")[0].replace("Types: deb deb-src",
                                                                     "Types: deb-src") + "\n"}),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                status, err, written = self.run_on(files)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(written, want)

    def test_a_machine_without_a_release_entry_is_told_so(self):
        for name, files in [
            ("no sources at all", {}),
            ("only a vendor's and another release's",
             {"sources.list": "deb http://archive.debian.org/debian bullseye main\n",
              "sources.list.d/nodesource.sources": VENDOR_DEB822}),
            ("only commented out or disabled",
             {"sources.list": "# deb http://deb.debian.org/debian bookworm main\n",
              "sources.list.d/d.sources": "Enabled: no\n" + DEB822_IMAGE.split("\n\n")[0]}),
        ]:
            with self.subTest(name):
                status, err, written = self.run_on(files)
                self.assertEqual(status, 1)
                self.assertIn("no Debian package source for bookworm in ", err)
                self.assertEqual(written, {}, "nothing is left for apt to read")


if __name__ == "__main__":
    unittest.main()

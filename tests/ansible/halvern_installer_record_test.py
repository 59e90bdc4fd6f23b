"""The role's record of a finished run and the database unit's data directory line, as
its modules write them and show them with --diff, without Ansible: the line against the
installer's own quoting, the record's text, and what the record module finds, on real files
in a temporary directory.

    python3 tests/ansible/halvern_installer_record_test.py
"""

import json
import os
import runpy
import shutil
import stat
import sys
import tempfile
import types
import unittest

ROLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "deploy", "ansible", "roles", "halvern_installer")
sys.path.insert(0, os.path.join(ROLE, "module_utils"))
import halvern_installer_record as record_file  # noqa: E402

# The module's own code, loaded as a plain file: it runs its main only as a program.
record_module = types.SimpleNamespace(**runpy.run_path(
    os.path.join(ROLE, "library", "halvern_installer_record.py")))


class UnitLineTest(unittest.TestCase):
    def test_the_line_is_the_one_the_database_step_writes(self):
        # (install directory, the line the installer's sed puts into the unit)
        rows = [
            ("/opt/halvern", "Environment=PGDATA=/opt/halvern/pgData/"),
            ("/opt/halvern/", "Environment=PGDATA=/opt/halvern/pgData/"),
            ("/srv/./a//b", "Environment=PGDATA=/srv/a/b/pgData/"),
            ("/srv/hv-1.2_x+y@z:w,v", "Environment=PGDATA=/srv/hv-1.2_x+y@z:w,v/pgData/"),
            ("/opt/hal vern", 'Environment="PGDATA=/opt/hal vern/pgData/"'),
            ("/opt/100%", 'Environment="PGDATA=/opt/100%%/pgData/"'),
            ('/opt/a"b\\c', 'Environment="PGDATA=/opt/a\\"b\\\\c/pgData/"'),
            ("/opt/it's", 'Environment="PGDATA=/opt/it\'s/pgData/"'),
        ]
        for install_dir, line in rows:
            with self.subTest(install_dir=install_dir):
                self.assertEqual(record_file.unit_line(install_dir), line)


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hv-record-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_the_record_text_holds_every_field(self):
        # (web address, port as given, agent, the record's db_port)
        rows = [("http://10.0.0.2:8092", "5433", False, 5433),
                ("http://10.0.0.2:8092", 5432, False, 5432),
                ("http://10.0.0.2:8092", "", True, None),
                ("http://10.0.0.2:8092", None, True, None),
                (record_file.WEB_URL_TO_COME, record_file.DB_PORT_TO_COME, False,
                 record_file.DB_PORT_TO_COME)]
        for url, port, agent, recorded in rows:
            with self.subTest(port=port, agent=agent):
                text = record_file.record_text("/opt/halvern", url, port, agent)
                self.assertTrue(text.endswith("}\n"))
                self.assertEqual(json.loads(text), {"install_dir": "/opt/halvern",
                                                    "web_url": url, "db_port": recorded,
                                                    "agent": agent})

    def test_a_written_record_is_whole_root_readable_and_alone_in_its_directory(self):
        path = os.path.join(self.dir, "facts.d", "halvern_installer.fact")
        old = os.umask(0o077)
        try:
            record_file.write_record(path, "first\n")
            record_file.write_record(path, "second\n")
        finally:
            os.umask(old)
        self.assertEqual(record_file.read_text(path), "second\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o755)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["halvern_installer.fact"])

    def test_the_unit_lines_are_those_of_the_file(self):
        unit = os.path.join(self.dir, "postgresql-16.service")
        self.assertEqual(record_file.unit_lines(unit), "")
        with open(unit, "w") as f:
            f.write("[Service]\nType=notify\nEnvironment=PGDATA=/var/lib/pgsql/16/data/\n"
                    "Environment=PGPORT=5432\nEnvironment=\"PGDATA=/opt/a b/\"\n"
                    "# Environment=PGDATA=/commented/\n")
        self.assertEqual(record_file.unit_lines(unit),
                         "Environment=PGDATA=/var/lib/pgsql/16/data/\n"
                         "Environment=\"PGDATA=/opt/a b/\"\n")

    def test_the_record_module_finds_what_the_host_holds(self):
        record = os.path.join(self.dir, "halvern_installer.fact")
        install = os.path.join(self.dir, "halvern")
        unit = os.path.join(self.dir, "postgresql-16.service")
        look = record_module.look
        self.assertEqual(look(record, install, unit),
                         ({"record": False, "cluster": False, "unit": False}, {}))
        os.makedirs(os.path.join(install, "pgData"))
        open(os.path.join(install, "pgData", "PG_VERSION"), "w").close()
        open(unit, "w").close()
        text = record_file.record_text(install, "http://10.0.0.2:8092", "5432", False)
        record_file.write_record(record, text)
        self.assertEqual(look(record, install, unit),
                         ({"record": True, "cluster": True, "unit": True}, json.loads(text)))
        # What is not a record fails the look, naming the file.
        for bad in ("{", "[1, 2]", ""):
            with self.subTest(bad=bad):
                with open(record, "w") as f:
                    f.write(bad)
                with self.assertRaisesRegex(ValueError, "the record " + record
                                            + " is not a record of a finished run"):
                    look(record, install, unit)


if __name__ == "__main__":
    unittest.main()

"""What the service account "halvern" can do against the root that runs the installer: it
owns the install tree after a completed run (its top directory, the runtime and the web
installer aside) and its home always. Whatever it plants, links
or swaps, nothing outside those trees changes and nothing of its runs as root.
"""

import harness

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "zip", "permission")

INSTALL_DIR = "/opt/halvern"
ACCOUNT_PASSWORD = "Takeover-e2e pw:3"
RAN_AS_ROOT = "/run/planted-script-ran"
# Files of root's that a followed link would change: a directory standing where pgData
# should be, and a file whose mode a swapped link would hand to root's chmod.
VICTIM_DIR = "/etc/halvern-victim"
VICTIM_FILE = "/etc/halvern-victim-file"
URL_LINE = "HalvernInstaller URL: http://"

# Runs as the account: exchanges a file and a link to VICTIM_FILE in its home as fast as it
# can, until killed. The exchange is atomic, so both names always exist and a walk over
# the home never misses one; only what each name is changes under it.
SWAPPER = ("import ctypes, os\n"
           "libc = ctypes.CDLL(None, use_errno=True)\n"
           "d = '/home/halvern/swap'\n"
           "os.makedirs(d, exist_ok=True)\n"
           "open(d + '/file', 'w').close()\n"
           "os.symlink('" + VICTIM_FILE + "', d + '/link')\n"
           "a, b = (d + '/file').encode(), (d + '/link').encode()\n"
           "while True:\n"
           "    libc.renameat2(-100, a, -100, b, 2)\n")


class TakeoverTest(harness.SandboxTestCase):
    def run_installer(self, args, new_account):
        return self.box.answered_installer(args, INSTALL_DIR,
                                           ACCOUNT_PASSWORD if new_account else None)

    def as_halvern(self, script):
        return self.box.run(["runuser", "-u", "halvern", "--", "sh", "-ec", script])

    def victims(self):
        box = self.box
        return (box.stat(VICTIM_DIR), box.stat(VICTIM_DIR + "/keep"), box.stat(VICTIM_FILE),
                box.read(VICTIM_DIR + "/keep"))

    def plant_victims(self):
        self.box.sh(f"install -d -m 700 {VICTIM_DIR}; echo root-only > {VICTIM_DIR}/keep;"
                    f" chmod 600 {VICTIM_DIR}/keep; echo root-only > {VICTIM_FILE};"
                    f" chmod 640 {VICTIM_FILE}")

    def test_a_completed_tree_is_never_run_from_again(self):
        box = self.box
        self.plant_victims()
        before = self.victims()
        zip_in = box.put(harness.sample_archive())
        con = self.run_installer(["-zip", zip_in], new_account=True)
        con.expect(URL_LINE, timeout=400)
        self.assertEqual(con.wait(timeout=120), 0)
        self.assertEqual(box.stat(INSTALL_DIR), ("root", "halvern", "750"))
        self.assertEqual(box.stat(INSTALL_DIR + "/lib"), ("halvern", "halvern", "750"))

        # As the README says for a run again: the database stopped and its directory moved
        # aside. The top of the tree is not the account's: it can put there neither the
        # archive's installer script, which root would run, nor a data directory that leads
        # into root's files.
        box.sh(f"systemctl disable --now postgresql-16; mv {INSTALL_DIR}/pgData"
               f" {INSTALL_DIR}/pgData.failed")
        for argv in (["mkdir", "-p", f"{INSTALL_DIR}/Postgre/debian/12/rpm"],
                     ["ln", "-s", VICTIM_DIR, INSTALL_DIR + "/pgData"]):
            denied = box.run(["runuser", "-u", "halvern", "--", *argv], check=False)
            self.assertNotEqual(denied.returncode, 0, argv)
            self.assertIn("Permission denied", denied.stderr, argv)

        for args in (["-zip", zip_in], ["-zip", zip_in, "-skipzip"]):
            con = self.run_installer(args, new_account=False)
            self.assertEqual(con.wait(timeout=300), 1, args)
            out = con.output
            # The first path of the account's is named, and the run ends there.
            if "-skipzip" in args:
                self.assertRegex(out, r"init file path error : /opt/halvern\S* ", out)
            else:
                self.assertIn("transfer file faild, please check related file has been "
                              "closed : ", out)
                self.assertIn(INSTALL_DIR, out.split("transfer file faild")[1])
            self.assertNotIn("rpm installer successfully!", out)
            self.assertNotIn(URL_LINE, out)
            self.assertFalse(box.exists(RAN_AS_ROOT), args)
            self.assertEqual(self.victims(), before, args)

    def test_links_swapped_in_during_the_mode_changes_lead_nowhere(self):
        box = self.box
        self.plant_victims()
        before = self.victims()
        box.run(["useradd", "-m", "halvern"])
        box.run(["chpasswd"], input="halvern:" + ACCOUNT_PASSWORD)
        # Enough of a home that the recursive changes take a while to walk.
        self.as_halvern("for i in $(seq 40); do mkdir -p /home/halvern/t/$i;"
                        " for j in $(seq 50); do : > /home/halvern/t/$i/$j; done; done")
        box.run(["systemd-run", "--unit=swapper", "--uid=halvern", "python3", "-c", SWAPPER])
        box.run(["sh", "-c", "for i in $(seq 50); do test -e /home/halvern/swap/link && exit 0;"
                 " sleep 0.1; done; exit 1"])
        zip_in = box.put(harness.sample_archive())
        for agent in (False, True):  # the second run is refused: the tree is the account's
            con = self.run_installer(["-zip", zip_in] + (["-agent"] if agent else []),
                                     new_account=False)
            status = con.wait(timeout=400)
            # The first run completes and hands the tree over; the second is refused.
            self.assertEqual(status, 1 if agent else 0, con.output[-800:])
            self.assertEqual(self.victims(), before, agent)
        self.assertEqual(box.run(["systemctl", "is-active", "swapper"]).stdout, "active\n")
        box.run(["systemctl", "stop", "swapper"])
        self.assertEqual(box.stat("/home/halvern/t/1/1"), ("halvern", "halvern", "700"))


if __name__ == "__main__":
    harness.main()

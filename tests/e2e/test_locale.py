"""The operator's locale as SSH forwards it from a terminal far away and a RedHat-family
sudo keeps it (its sudoers list LANG and LC_* in env_keep): a locale the server lacks, or
one whose messages are not English, must not change what the installer's children do.
"""

import harness

# The folders whose code these cases drive: each case carries their labels (ctest -L).
FOLDERS = ("main", "base", "zip", "postgre")

INSTALL_DIR = "/opt/halvern"
ACCOUNT_PASSWORD = "Locale-e2e pw:7"
URL_LINE = "HalvernInstaller URL: http://"
# The line of RedHat's own sudoers.
KEEP_LOCALE = ('Defaults env_keep += "LANG LC_ADDRESS LC_CTYPE LC_COLLATE LC_IDENTIFICATION'
               ' LC_MEASUREMENT LC_MESSAGES LC_MONETARY LC_NAME LC_NUMERIC LC_PAPER'
               ' LC_TELEPHONE LC_TIME LC_ALL LANGUAGE LINGUAS"\n')
# A macOS terminal sends LC_CTYPE=UTF-8, which Linux has no locale for.
FAR_AWAY = {"LANG": "de_DE.UTF-8", "LC_CTYPE": "UTF-8"}


class LocaleTest(harness.SandboxTestCase):
    def keep_the_operators_locale(self):
        box = self.box
        box.run(["sh", "-c", 'printf "%s" "$0" > /etc/sudoers.d/locale;'
                 ' chmod 440 /etc/sudoers.d/locale', KEEP_LOCALE])
        kept = box.run(["sudo", "sh", "-c", 'echo "$LANG $LC_CTYPE"'], env=FAR_AWAY).stdout
        self.assertEqual(kept, "de_DE.UTF-8 UTF-8\n")

    def test_a_locale_the_server_lacks_still_installs(self):
        box = self.box
        self.keep_the_operators_locale()
        # The fault the run must not meet: initdb refuses such a locale.
        box.run(["install", "-d", "-o", "postgres", "/run/probe"])
        probe = box.run(["sudo", "-u", "postgres", "/usr/lib/postgresql/15/bin/initdb", "-D",
                         "/run/probe/data"], env=FAR_AWAY, check=False)
        self.assertNotEqual(probe.returncode, 0)
        self.assertIn("invalid locale settings", probe.stderr)

        zip_in = box.put(harness.sample_archive())
        con = box.installer(["-zip", zip_in], env=FAR_AWAY)
        con.answer(harness.CONSENT_PROMPT, "Y")
        con.answer(harness.AGREEMENT_PROMPT, "Y")
        con.answer(harness.INSTALL_PATH_PROMPT, INSTALL_DIR)
        con.answer(harness.password_prompt(1), ACCOUNT_PASSWORD)
        con.expect(URL_LINE, timeout=400)
        self.assertEqual(con.wait(timeout=120), 0, con.output[-1500:])
        self.assertTrue(box.exists(f"{INSTALL_DIR}/pgData/PG_VERSION"))
        self.assertEqual(box.run(["systemctl", "is-active", "postgresql-16"]).stdout, "active\n")

    def test_a_denied_search_is_granted_once_whatever_the_language(self):
        box = self.box
        self.keep_the_operators_locale()
        # A locale the server has, whose messages are not English: initdb's report of a
        # directory it may not search is in German there.
        box.run(["localedef", "-i", "de_DE", "-f", "UTF-8", "de_DE.UTF-8"], timeout=300)
        german = {"LANG": "de_DE.UTF-8"}
        box.run(["install", "-d", "-m", "700", "/opt/locked"])
        probe = box.run(["sudo", "-u", "postgres", "/usr/lib/postgresql/15/bin/initdb", "-D",
                         "/opt/locked/probe"], env=german, check=False)
        self.assertNotEqual(probe.returncode, 0)
        self.assertNotIn("Permission denied", probe.stderr)
        self.assertIn("Keine Berechtigung", probe.stderr)

        zip_in = box.put(harness.sample_archive())
        con = box.installer(["-zip", zip_in, "-unzip", "/opt/locked/halvern"], env=german)
        con.answer(harness.CONSENT_PROMPT, "Y")
        con.answer(harness.AGREEMENT_PROMPT, "Y")
        con.answer(harness.password_prompt(1), ACCOUNT_PASSWORD)
        con.expect(URL_LINE, timeout=400)
        self.assertEqual(con.wait(timeout=120), 0, con.output[-1500:])
        # The directory above the install directory that the database account could not
        # search got that right, and nothing more, once (the retries go up one level at a
        # time from the install directory).
        self.assertEqual(con.output.count("change permission: /opt/locked \n"), 1,
                         con.output[-1500:])
        self.assertEqual(box.stat("/opt/locked"), ("root", "root", "701"))


if __name__ == "__main__":
    harness.main()

#!/usr/bin/env python3
"""Writes zip archives as a Windows zip tool does (MS-DOS host, MS-DOS attributes).

    make_archive.py dos OUT.zip                      a small tree, one entry read-only
    make_archive.py escape OUT.zip                   a name that climbs out with backslashes
    make_archive.py case OUT.zip                     two names that differ only in case
    make_archive.py accents OUT.zip                  the same, in letters outside ASCII
    make_archive.py sample OUT.zip STANDIN.exe       a Windows product archive whose
                                                     pg_ctl.exe and java.exe are the stand-in,
                                                     with one entry named in Chinese
"""
import sys
import zipfile

DIRECTORY = 0x10
ARCHIVE = 0x20
READ_ONLY = 0x01
WHEN = (2021, 3, 4, 5, 6, 8)


def add(archive, name, data=b"", attributes=ARCHIVE, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=WHEN)
    info.create_system = 0  # MS-DOS
    info.external_attr = attributes
    info.compress_type = method
    archive.writestr(info, data)


def dos(out):
    with zipfile.ZipFile(out, "w") as z:
        add(z, "Product/", attributes=DIRECTORY, method=zipfile.ZIP_STORED)
        add(z, "Product/readme.txt", b"read me\r\n" * 50)
        add(z, "Product/locked.txt", b"do not change\r\n", ARCHIVE | READ_ONLY)
        add(z, "Product/sub/", attributes=DIRECTORY, method=zipfile.ZIP_STORED)
        add(z, "Product/sub/b.txt", b"b\r\n", method=zipfile.ZIP_STORED)
        add(z, "Product/empty/", attributes=DIRECTORY, method=zipfile.ZIP_STORED)


def escape(out):
    with zipfile.ZipFile(out, "w") as z:
        add(z, "Product/a.txt", b"a\r\n")
        add(z, "Product/..\\..\\escaped.txt", b"outside\r\n")


def case(out):
    with zipfile.ZipFile(out, "w") as z:
        add(z, "Product/Readme.txt", b"first\r\n" * 20000)
        add(z, "Product/README.TXT", b"second\r\n")


def accents(out):
    with zipfile.ZipFile(out, "w") as z:
        add(z, "Product/\u00c9vian.txt", b"first\r\n" * 20000)
        add(z, "Product/e.txt", b"plain e\r\n")
        add(z, "Product/\u00e9vian.txt", b"second\r\n")


NOTICE = "說明文件/讀我.txt"
CONF = b"listen_addresses = '*'\r\nport = 5432\r\nmax_connections = 100\r\n"
HBA = (b"# TYPE  DATABASE        USER            ADDRESS                 METHOD\r\n"
       b"# IPv4 local connections:\r\n"
       b"host    all             all             127.0.0.1/32            scram-sha-256\r\n"
       b"# IPv6 local connections:\r\n"
       b"host    all             all             ::1/128                 scram-sha-256\r\n")


def sample(out, standin):
    with open(standin, "rb") as f:
        program = f.read()
    top = "HalvernInstaller/"
    with zipfile.ZipFile(out, "w") as z:
        add(z, top, attributes=DIRECTORY, method=zipfile.ZIP_STORED)
        add(z, top + "Postgre/bin/pg_ctl.exe", program)
        add(z, top + "Postgre/bin/psql.exe", b"MZ client stand-in")
        add(z, top + "Postgre/data/postgresql.conf", CONF)
        add(z, top + "Postgre/data/pg_hba.conf", HBA)
        add(z, top + "Postgre/data/PG_VERSION", b"16\r\n", ARCHIVE | READ_ONLY)
        add(z, top + "java/jdk-17/bin/java.exe", program)
        add(z, top + "webInstaller/PlinovaInstaller-1.0.jar", b"PK stand-in web installer")
        # Entry names in Traditional Chinese, flagged as UTF-8 in the archive.
        add(z, top + NOTICE, "軟體使用許可協議\r\n".encode())


if __name__ == "__main__":
    if sys.argv[1] == "dos":
        dos(sys.argv[2])
    elif sys.argv[1] == "escape":
        escape(sys.argv[2])
    elif sys.argv[1] == "case":
        case(sys.argv[2])
    elif sys.argv[1] == "accents":
        accents(sys.argv[2])
    elif sys.argv[1] == "sample":
        sample(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown archive kind " + sys.argv[1])

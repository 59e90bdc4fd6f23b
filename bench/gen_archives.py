#!/usr/bin/env python3
"""Builds the three benchmark archives with Info-ZIP zip, once; later runs reuse them.

  product.zip  this machine's OpenJDK 17, PostgreSQL 15 and /usr/share/doc under one
               top folder
  small.zip    50,000 text files of 1-8 KiB in nested folders
  big.zip      4 files of 256 MiB, about 2.6 times compressible
"""
import os
import random
import shutil
import subprocess
import sys

ARCHIVES = ("product", "small", "big")


def _zip(tree_parent, top, out):
    tmp = out + ".part"
    if os.path.exists(tmp):
        os.remove(tmp)
    subprocess.run(["zip", "-q", "-r", tmp, top], cwd=tree_parent, check=True)
    os.rename(tmp, out)


def _product(work, out):
    src = os.path.join(work, "src-product")
    shutil.rmtree(src, ignore_errors=True)
    top = os.path.join(src, "product")
    os.makedirs(top)
    # Symbolic links inside these trees are followed, as an operator's zip run would.
    for name, path in (("jdk", "/usr/lib/jvm/java-17-openjdk-amd64"),
                       ("pgsql", "/usr/lib/postgresql/15"), ("doc", "/usr/share/doc")):
        os.symlink(path, os.path.join(top, name))
    _zip(src, "product", out)
    shutil.rmtree(src)


WORDS = ("archive entry folder server install worker buffer inflate stream header "
         "record offset extract product service database window thread signal").split()


def _small(work, out):
    src = os.path.join(work, "src-small")
    shutil.rmtree(src, ignore_errors=True)
    rnd = random.Random(1)
    for i in range(50000):
        d = os.path.join(src, "small", f"d{i % 50:02d}", f"e{(i // 50) % 40:02d}")
        os.makedirs(d, exist_ok=True)
        size = rnd.randint(1024, 8192)
        text = []
        n = 0
        while n < size:
            w = rnd.choice(WORDS) + (f"{rnd.randint(0, 99999)} " if rnd.random() < 0.3 else " ")
            text.append(w)
            n += len(w)
        with open(os.path.join(d, f"f{i:05d}.txt"), "w") as f:
            f.write("".join(text)[:size])
    _zip(src, "small", out)
    shutil.rmtree(src)


def _big(work, out):
    src = os.path.join(work, "src-big")
    shutil.rmtree(src, ignore_errors=True)
    top = os.path.join(src, "big")
    os.makedirs(top)
    # Bytes from an alphabet of 8 letters: 3 bits of entropy a byte, so deflate gets
    # about 2.6:1.
    table = bytes(ord("a") + (b & 7) for b in range(256))
    for i in range(4):
        with open(os.path.join(top, f"blob{i}.bin"), "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20).translate(table))
    _zip(src, "big", out)
    shutil.rmtree(src)


def ensure(work, names=ARCHIVES):
    # zip runs in each tree's own folder: a relative output path would land there.
    work = os.path.abspath(work)
    os.makedirs(work, exist_ok=True)
    paths = {}
    for name in names:
        out = os.path.join(work, name + ".zip")
        if not os.path.exists(out):
            print(f"generating {out} ...", file=sys.stderr, flush=True)
            globals()["_" + name](work, out)
        paths[name] = out
    return paths


if __name__ == "__main__":
    ensure(sys.argv[1])

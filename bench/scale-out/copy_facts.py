#!/usr/bin/env python3
"""FICLONE and copy_file_range on the file system of SRC, and the speed of a
kernel copy (copy_file_range) against a copy through user space (read and
write of 1 MiB), each synced: prints "fact:" lines.
   copy_facts.py SRC DST"""
import errno
import fcntl
import os
import sys
import time

FICLONE = 0x40049409
PIECE = 1 << 20


def open_dst(path):
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)


def try_ficlone(src, dst):
    s = os.open(src, os.O_RDONLY)
    d = open_dst(dst)
    try:
        fcntl.ioctl(d, FICLONE, s)
        return "works"
    except OSError as e:
        return "fails with " + errno.errorcode.get(e.errno, str(e.errno)) + " (" + os.strerror(e.errno) + ")"
    finally:
        os.close(s)
        os.close(d)


def kernel_copy(src, dst):
    size = os.stat(src).st_size
    s = os.open(src, os.O_RDONLY)
    d = open_dst(dst)
    start = time.monotonic()
    done = 0
    try:
        while done < size:
            n = os.copy_file_range(s, d, min(size - done, 64 * PIECE), done, done)
            if n == 0:
                break
            done += n
        os.fsync(d)
    finally:
        os.close(s)
        os.close(d)
    return done, time.monotonic() - start


def user_copy(src, dst):
    s = os.open(src, os.O_RDONLY)
    d = open_dst(dst)
    start = time.monotonic()
    done = 0
    try:
        while True:
            block = os.read(s, PIECE)
            if not block:
                break
            os.write(d, block)
            done += len(block)
        os.fsync(d)
    finally:
        os.close(s)
        os.close(d)
    return done, time.monotonic() - start


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(PIECE), y.read(PIECE)
            if p != q:
                return False
            if not p:
                return True


def main():
    src, dst = sys.argv[1], sys.argv[2]
    print("fact:   FICLONE " + try_ficlone(src, dst))
    try:
        n, t = kernel_copy(src, dst)
        print("fact:   copy_file_range works: %d MiB in %.2f s, %.0f MiB/s, byte-exact: %s"
              % (n >> 20, t, (n >> 20) / t, "yes" if same(src, dst) else "no"))
    except OSError as e:
        print("fact:   copy_file_range fails with " + errno.errorcode.get(e.errno, str(e.errno)))
    n, t = user_copy(src, dst + ".user")
    print("fact:   read+write copy: %d MiB in %.2f s, %.0f MiB/s" % (n >> 20, t, (n >> 20) / t))
    os.unlink(dst)
    os.unlink(dst + ".user")


main()

"""A tiny disk for tests of what happens when it fills up: a tmpfs of a given size, mounted in a
folder of its own and given to the build's Wine prefix as a drive letter. Root only."""
import os
import subprocess
import tempfile
import unittest

import hostrun
from hostrun import WINE


def wine_prefix():
    """The prefix the build's wine-run.sh uses: the caller's WINEPREFIX, else its default."""
    return hostrun.wine_prefix(WINE)


def mount_small_disk(cls, size_bytes, drive):
    """Mounts the disk for a test class (from setUpClass) as cls.mount and makes it the drive
    (e.g. "r:"); both are undone by class cleanups even after a failure. Skips the class when it
    cannot be done."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a small tmpfs needs root")
    cls.mount = tempfile.mkdtemp(prefix="corvalen-smalldisk-")
    cls.addClassCleanup(os.rmdir, cls.mount)
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size_bytes, "tmpfs", cls.mount],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise unittest.SkipTest("cannot mount a tmpfs: " + proc.stderr.strip())
    cls.addClassCleanup(subprocess.run, ["umount", cls.mount], capture_output=True)
    # The i686 build's Wine runs in a chroot (CORVALEN_WINE32 names its script), which sees a
    # disk mounted after it started only when the disk is shown there too.
    bed = os.environ.get("CORVALEN_WINE32")
    if bed:
        proc = subprocess.run(["bash", bed, "bind", cls.mount], capture_output=True, text=True)
        if proc.returncode != 0:
            raise unittest.SkipTest("cannot show the disk to the 32-bit Wine: " + proc.stderr.strip())
        cls.addClassCleanup(subprocess.run, ["bash", bed, "unbind", cls.mount], capture_output=True)
    cls.link = os.path.join(wine_prefix(), "dosdevices", drive)
    if os.path.lexists(cls.link):
        # Only a link that an interrupted run of a test left is taken over.
        if not (os.path.islink(cls.link) and "corvalen-smalldisk-" in os.readlink(cls.link)):
            raise unittest.SkipTest("drive %s is already in use in the prefix" % drive)
        os.unlink(cls.link)
    os.symlink(cls.mount, cls.link)
    cls.addClassCleanup(os.unlink, cls.link)


def free_bytes(folder):
    stat = os.statvfs(folder)
    return stat.f_bavail * stat.f_frsize


def fill(folder, leave_bytes):
    """Fills the disk of folder with one file, then gives back about leave_bytes."""
    path = os.path.join(folder, "filler")
    block = b"\0" * 4096
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
    os.truncate(path, max(0, os.path.getsize(path) - leave_bytes))

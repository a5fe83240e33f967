#!/usr/bin/env python3
"""netcheck-probe-dns.path against the replacements it must see, without
systemd: each PathChanged= of the unit, moved under a folder of the test's
own, is watched as systemd watches it (inotify on the path itself, through
symbolic links, for the events PathChanged= counts), and the carrier
database is replaced as location update and dpkg replace it.

Usage: probe_dns_path_test.py UNIT_FILE
"""

import ctypes
import os
import select
import shutil
import struct
import sys
import tempfile
import unittest

UNIT = ""
IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO = 0x4, 0x8, 0x40, 0x80
IN_CREATE, IN_DELETE, IN_DELETE_SELF, IN_MOVE_SELF = 0x100, 0x200, 0x400, 0x800
# What systemd watches a PathChanged= path for.
PATH_CHANGED = (IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)
libc = ctypes.CDLL(None, use_errno=True)


class Watches:
    """An inotify descriptor with one watch per path, as systemd's own."""

    def __init__(self, paths):
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        assert self.fd >= 0
        self.paths = {}
        for path in paths:
            wd = libc.inotify_add_watch(self.fd, path.encode(), PATH_CHANGED)
            assert wd >= 0, (path, ctypes.get_errno())
            self.paths[wd] = path

    def fired(self):
        """The watched paths with an event since the last call."""
        fired = set()
        while select.select([self.fd], [], [], 0.2)[0]:
            data = os.read(self.fd, 65536)
            while data:
                wd, _, _, length = struct.unpack_from("iIII", data)
                fired.add(self.paths[wd])
                data = data[16 + length:]
        return fired

    def close(self):
        os.close(self.fd)


def unit_paths(text, root):
    return [root + line.split("=", 1)[1].rstrip("/") for line in text.splitlines()
            if line.startswith("PathChanged=")]


class ProbeDnsPath(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="probe-dns-path-")
        self.folder = self.root + "/var/lib/location"
        self.shipped = self.root + "/usr/share/libloc-location/location.db"
        os.makedirs(self.folder)
        os.makedirs(os.path.dirname(self.shipped))
        with open(self.shipped, "w") as f:
            f.write("shipped")
        # As libloc-database ships it.
        os.symlink(self.shipped, self.folder + "/database.db")
        # The override file, as the package ships it.
        os.makedirs(self.root + "/etc/netcheck")
        with open(self.root + "/etc/netcheck/override", "w") as f:
            f.write("# PREFIX LINE\n")
        with open(UNIT, encoding="utf-8") as f:
            self.watches = Watches(unit_paths(f.read(), self.root))

    def tearDown(self):
        self.watches.close()
        shutil.rmtree(self.root)

    def replace(self, path, text):
        """A new file written beside the old and renamed over it."""
        with open(path + ".tmp", "w") as f:
            f.write(text)
        self.watches.fired()  # what writing the new file set off
        os.rename(path + ".tmp", path)
        return self.watches.fired()

    def test_every_replacement_of_the_database_is_seen(self):
        # The first location update renames a file over the shipped link,
        # the later ones over that file.
        for n in range(3):
            self.assertTrue(self.replace(self.folder + "/database.db", f"update {n}"), n)
        self.assertFalse(os.path.islink(self.folder + "/database.db"))

    def test_an_upgrade_of_the_shipped_database_is_seen(self):
        self.assertTrue(self.replace(self.shipped, "upgraded"))

    def test_a_saved_override_is_seen(self):
        self.assertTrue(self.replace(self.root + "/etc/netcheck/override", "10.0.0.0/8 联通\n"))

    def test_a_watch_through_the_link_misses_the_first_update(self):
        # Why the unit watches the folder: the file's own watch follows the
        # link to the shipped file, which the rename leaves as it is.
        link = self.folder + "/database.db"
        alone = Watches([link])
        try:
            with open(link + ".tmp", "w") as f:
                f.write("update")
            alone.fired()
            os.rename(link + ".tmp", link)
            self.assertEqual(alone.fired(), set())
        finally:
            alone.close()

if __name__ == "__main__":
    UNIT = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])

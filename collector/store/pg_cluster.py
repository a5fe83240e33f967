#!/usr/bin/env python3
"""Runs a command beside a throwaway PostgreSQL cluster.

Makes a cluster with Debian's PostgreSQL 15 server programs in a temporary
directory, owned by and run as an unprivileged user (the server refuses to
run as root), listening only on a Unix socket in that directory. The command
gets the database's URL in NETCHECK_TEST_POSTGRES_URL; the cluster is
stopped and removed when it ends. Needs root.

Usage: pg_cluster.py COMMAND [ARG...]
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

BIN = "/usr/lib/postgresql/15/bin"
USER = "nobody"


def user_command(argv):
    """The command line that runs argv as the cluster's user."""
    return ["setpriv", f"--reuid={USER}", f"--regid={pwd.getpwnam(USER).pw_gid}",
            "--clear-groups", "--"] + argv


def as_user(argv, **kwargs):
    return subprocess.run(user_command(argv), check=True, **kwargs)


def psql(url, sql):
    """The rows psql gives for sql on the database at url, one text each."""
    out = as_user([f"{BIN}/psql", "-At", "-d", url, "-c", sql], capture_output=True, text=True)
    return out.stdout.split("\n")[:-1]


class Cluster:
    """A running cluster; use with `with`."""

    def __init__(self, durable=False):
        # Tests run without fsync; a benchmark keeps the server's defaults.
        self.durable = durable

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="collector-pg-")
        user = pwd.getpwnam(USER)
        os.chown(self.dir, user.pw_uid, user.pw_gid)
        self.data = os.path.join(self.dir, "data")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "cwd": self.dir}
        as_user([f"{BIN}/initdb", "-D", self.data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                 "--locale=C.UTF-8"], **quiet)
        as_user([f"{BIN}/pg_ctl", "-D", self.data, "-w", "-l", os.path.join(self.dir, "log"),
                 "-o", f"-c listen_addresses='' -c unix_socket_directories={self.dir} "
                       f"-c max_connections=100{'' if self.durable else ' -c fsync=off'}",
                 "start"], **quiet)
        self.url = "postgresql:///postgres?host=" + urllib.parse.quote(self.dir, safe="") + \
                   "&user=postgres"
        return self

    def __exit__(self, *exc):
        subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={pwd.getpwnam(USER).pw_gid}",
                        "--clear-groups", "--", f"{BIN}/pg_ctl", "-D", self.data, "-m", "immediate",
                        "-w", "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       cwd=self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    with Cluster() as cluster:
        env = dict(os.environ, NETCHECK_TEST_POSTGRES_URL=cluster.url)
        return subprocess.run(sys.argv[1:], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Submissions that wait for a stalled commit hold no store worker.

The records table is locked from another session, so that every insert
waits; more submissions than the collector has store workers then wait for
their commits, while the records page and the API still answer (they read
on connections of their own). Once the lock goes, every submission is
answered 200 and stored once; a stop that comes meanwhile waits for those
commits and exits cleanly. A batch that the database rolls back to break a
deadlock is sent again and stored.

Runs as root inside `unshare --net --mount --uts` (loopback only), beside the
cluster that pg_cluster.py starts (NETCHECK_TEST_POSTGRES_URL).

Usage: pg_cluster.py python3 stalled_commit_test.py COLLECTOR
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "store"))
import collector_harness as h  # noqa: E402
import pg_cluster  # noqa: E402

COLLECTOR = ""
URL = os.environ.get("NETCHECK_TEST_POSTGRES_URL", "")
PORT = 18095
PASSWORD = "stalled-commit-42"
SUBMISSIONS = 48  # more than the store workers (16)


def psql(sql):
    return pg_cluster.psql(URL, sql)


class StalledCommit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collector-stalled-")
        h.sh("ip link set lo up")
        password_file = os.path.join(self.dir, "admin-password")
        h.write_password(password_file, PASSWORD)
        self.collector = h.Collector(COLLECTOR, ["--listen", f"127.0.0.1:{PORT}", "--db", URL,
                                                 "--submit-rate", "off",
                                                 "--admin-password-file", password_file],
                                     os.path.join(self.dir, "collector.log"))

    def tearDown(self):
        self.collector.stop()
        shutil.rmtree(self.dir)

    def session(self, sql, replies):
        """A psql session that has run sql and given these replies, still open."""
        session = subprocess.Popen(pg_cluster.user_command([f"{pg_cluster.BIN}/psql", "-At",
                                                            "-d", URL]),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        session.stdin.write(sql + "\n")
        session.stdin.flush()
        for reply in replies:
            self.assertEqual(session.stdout.readline().strip(), reply)
        return session

    def lock_records(self):
        """A session that holds the records table: inserts wait, reads do not."""
        return self.session("BEGIN; LOCK TABLE records IN EXCLUSIVE MODE;",
                            ["BEGIN", "LOCK TABLE"])

    def await_waiting_insert(self):
        deadline = time.monotonic() + 10
        while len(psql("SELECT pid FROM pg_locks WHERE NOT granted")) == 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)

    def start_submissions(self, count, statuses, tag):
        lock = threading.Lock()

        def submit(n):
            conn = h.connection(PORT)
            try:
                status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                         h.record_body(f"{tag}-{n}"), h.JSON)
            except OSError:
                status = None
            conn.close()
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=submit, args=(n,)) for n in range(count)]
        for t in threads:
            t.start()
        return threads

    def test_pages_answer_while_submissions_wait_for_their_commit(self):
        locker = self.lock_records()
        statuses = []
        threads = self.start_submissions(SUBMISSIONS, statuses, "停顿")
        # Every submission is in: each waits for its commit.
        self.await_waiting_insert()
        time.sleep(0.5)
        self.assertEqual(statuses, [])

        conn = h.connection(PORT)
        for path in ("/records", "/api/records?limit=5", "/metrics"):
            status, _, _ = h.request(conn, "GET", path, headers=h.basic_auth(PASSWORD))
            self.assertEqual(status, 200, path)
        conn.close()
        self.assertEqual(statuses, [])

        locker.stdin.write("COMMIT;\n")
        locker.communicate()
        for t in threads:
            t.join()
        self.assertEqual(statuses, [200] * SUBMISSIONS)
        stored = psql("SELECT school FROM records WHERE school LIKE '停顿-%'")
        self.assertEqual(sorted(stored), sorted(f"停顿-{n}" for n in range(SUBMISSIONS)))

    def test_a_stop_waits_for_the_commits_under_way(self):
        locker = self.lock_records()
        statuses = []
        threads = self.start_submissions(8, statuses, "停止")
        self.await_waiting_insert()
        self.collector.process.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(self.collector.process.poll())  # the commit still waits
        locker.communicate("COMMIT;\n")
        self.assertEqual(self.collector.process.wait(timeout=20), 0)
        for t in threads:
            t.join()
        # Committed, though the stop came before their answers went out.
        stored = psql("SELECT school FROM records WHERE school LIKE '停止-%'")
        self.assertEqual(sorted(stored), sorted(f"停止-{n}" for n in range(8)))

    def test_a_batch_a_deadlock_rolled_back_is_sent_again(self):
        # The school's records in every slot of its counts, one by one.
        conn = h.connection(PORT)
        for _ in range(8):
            status, _, _ = h.request(conn, "POST", "/api/client_submit",
                                     h.record_body("死锁-0"), h.JSON)
            self.assertEqual(status, 200)
        conn.close()
        # Another session holds the counts; the next record of the school
        # takes the school's row, then waits for its counts.
        other = self.session("BEGIN; UPDATE record_counts SET records = records;",
                             ["BEGIN", psql("SELECT 'UPDATE ' || count(*) FROM record_counts")[0]])
        statuses = []
        threads = self.start_submissions(1, statuses, "死锁")
        self.await_waiting_insert()
        # Now that session waits for the school's row: a circle, which the
        # database breaks by rolling the batch back (it waited first).
        other.stdin.write("UPDATE schools SET record_id = record_id WHERE school = '死锁-0';\n")
        other.stdin.flush()
        self.assertEqual(other.stdout.readline().strip(), "UPDATE 1")
        other.communicate("COMMIT;\n")
        for t in threads:
            t.join()
        self.assertEqual(statuses, [200])
        self.assertEqual(psql("SELECT count(*) FROM records WHERE school = '死锁-0'"), ["9"])


if __name__ == "__main__":
    COLLECTOR = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""A small DNS server for tests: answers A and AAAA queries as a JSON file
says, over UDP and TCP, and logs every query it receives.

Usage:
  fake_dns_server.py --config FILE --log FILE [--ready FILE] [--port 53] ADDRESS...

  ADDRESS   an IPv4 or IPv6 address to listen on (UDP and TCP), a link-local
            one with its interface (fe80::53%eth0); several may be given, and
            several instances may run on different addresses.
  --config  the answers (below); read again for every query, so a test may
            replace it (write a new file and rename it over the old one).
  --log     one JSON line per query received, appended as it arrives (a test
            may truncate it between cases):
            {"transport": "udp", "client": "127.0.0.1:41234",
             "server": "127.0.0.1:53", "name": "probe.test", "type": "A",
             "id": 4660}
            (name without its final dot, as sent; type "A", "AAAA" or the number).
  --ready   created once every socket is listening.

Config:
  {
    "delay_ms": 0,                    # before every reply, unless a type says otherwise
    "names": {
      "probe.test": {                 # matched without regard to case; "*" matches any name
        "A":    {"answers": ["112.0.0.139"]},
        "AAAA": {"answers": ["2001:db8::1"], "delay_ms": 200}
      }
    }
  }
  Per type: answers (addresses; IPv4 ones go out as A records, IPv6 ones as
  AAAA), rcode (default 0), aa and ra (flags, default true), delay_ms,
  silent (never reply), truncate (set TC in UDP replies; true keeps the
  answers, "cut" ends the message inside its first answer record),
  truncate_replies (only the first N UDP replies to this name and type are
  truncated; counted afresh whenever the config changes), broken_record_at
  (an A record with 5 bytes of data goes out at this place among the
  answers), wrong_id_first (send a reply with another ID just before the real
  one), tcp (over TCP, once the query is read: "reset" the connection, "close"
  it, "cut_prefix" after one byte of the length or "cut_message" inside the
  message).
  A name not listed gets NXDOMAIN; a listed name without the asked type gets
  NOERROR with no answers.

Only the standard library is used.
"""

import argparse
import ipaddress
import json
import os
import socket
import struct
import sys
import threading
import time

TYPE_NAMES = {1: "A", 28: "AAAA"}

log_lock = threading.Lock()


def parse_query(data):
    """(id, flags, name, type, question bytes) or None when it does not parse."""
    if len(data) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount < 1:
        return None
    labels = []
    pos = 12
    while True:
        if pos >= len(data):
            return None
        length = data[pos]
        if length == 0:
            pos += 1
            break
        if length & 0xC0 or pos + 1 + length > len(data):
            return None
        labels.append(data[pos + 1:pos + 1 + length].decode("latin-1"))
        pos += 1 + length
    if pos + 4 > len(data):
        return None
    qtype = struct.unpack("!H", data[pos:pos + 2])[0]
    return qid, flags, ".".join(labels), qtype, data[12:pos + 4]


class Server:
    def __init__(self, config_path, log_path):
        self.config_path = config_path
        self.config = {}
        self.config_text = ""
        self.truncated = {}  # (config text, name, type) -> UDP replies truncated so far
        self.load_config()
        self.log = open(log_path, "a", buffering=1)

    def load_config(self):
        """Reads the config file; one that cannot be read leaves the last one."""
        try:
            with open(self.config_path) as f:
                text = f.read()
            self.config = json.loads(text)
            self.config_text = text
        except (OSError, ValueError):
            pass

    def rule(self, name, qtype):
        """The config entry for this name and type; None when the name is unknown."""
        names = {k.lower().rstrip("."): v for k, v in self.config.get("names", {}).items()}
        entry = names.get(name.lower())
        if entry is None:
            entry = names.get("*")
        if entry is None:
            return None
        return entry.get(TYPE_NAMES.get(qtype, str(qtype)), {"answers": []})

    def record(self, transport, client, server, query):
        qid, _, name, qtype, _ = query
        line = json.dumps({
            "transport": transport,
            "client": "%s:%d" % client[:2] if ":" not in client[0] else "[%s]:%d" % client[:2],
            "server": "%s:%d" % server[:2] if ":" not in server[0] else "[%s]:%d" % server[:2],
            "name": name,
            "type": TYPE_NAMES.get(qtype, str(qtype)),
            "id": qid,
        })
        with log_lock:
            self.log.write(line + "\n")
            self.log.flush()

    def replies(self, query, transport):
        """(delay in seconds, list of reply messages) for one query."""
        qid, flags, name, qtype, question = query
        self.load_config()
        rule = self.rule(name, qtype)
        delay = self.config.get("delay_ms", 0)
        if rule is None:
            rule = {"rcode": 3, "answers": []}
        delay = rule.get("delay_ms", delay) / 1000.0
        if rule.get("silent"):
            return delay, []
        out_flags = 0x8000 | (flags & 0x7900)  # QR, opcode and RD as asked
        if rule.get("aa", True):
            out_flags |= 0x0400
        truncate = rule.get("truncate") and transport == "udp" and self.count_truncation(
            name, qtype, rule.get("truncate_replies"))
        if truncate:
            out_flags |= 0x0200
        if rule.get("ra", True):
            out_flags |= 0x0080
        out_flags |= rule.get("rcode", 0) & 0xF
        records = []
        for text in rule.get("answers", []):
            address = ipaddress.ip_address(text)
            rtype = 1 if address.version == 4 else 28
            rdata = address.packed
            records.append(struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata)
        if "broken_record_at" in rule:
            records.insert(rule["broken_record_at"],
                           struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 5) + b"\x01\x02\x03\x04\x05")
        body = struct.pack("!HHHH", 1, len(records), 0, 0) + question + b"".join(records)
        if truncate and rule.get("truncate") == "cut":
            body = body[:8 + len(question) + 5]
        messages = []
        if rule.get("wrong_id_first"):
            messages.append(struct.pack("!HH", qid ^ 0x5555, out_flags) + body)
        messages.append(struct.pack("!HH", qid, out_flags) + body)
        return delay, messages

    def count_truncation(self, name, qtype, limit):
        """True when this UDP reply is to be truncated (at most `limit` per config)."""
        if limit is None:
            return True
        key = (self.config_text, name.lower(), qtype)
        with log_lock:
            done = self.truncated.get(key, 0)
            self.truncated[key] = done + 1
        return done < limit

    def serve_udp(self, sock):
        local = sock.getsockname()
        while True:
            data, client = sock.recvfrom(65535)
            query = parse_query(data)
            if query is None:
                continue
            self.record("udp", client, local, query)
            delay, messages = self.replies(query, "udp")

            def send(messages=messages, client=client, delay=delay):
                time.sleep(delay)
                for message in messages:
                    sock.sendto(message, client)
            threading.Thread(target=send, daemon=True).start()

    def serve_tcp_connection(self, conn, client):
        local = conn.getsockname()
        with conn:
            while True:
                prefix = recv_exactly(conn, 2)
                if prefix is None:
                    return
                data = recv_exactly(conn, struct.unpack("!H", prefix)[0])
                if data is None:
                    return
                query = parse_query(data)
                if query is None:
                    return
                self.record("tcp", client, local, query)
                delay, messages = self.replies(query, "tcp")
                time.sleep(delay)
                ending = (self.rule(query[2], query[3]) or {}).get("tcp")
                if ending == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if ending == "close":
                    return
                for message in messages:
                    framed = struct.pack("!H", len(message)) + message
                    if ending == "cut_prefix":
                        conn.sendall(framed[:1])
                        return
                    if ending == "cut_message":
                        conn.sendall(framed[:len(framed) // 2])
                        return
                    conn.sendall(framed)

    def serve_tcp(self, sock):
        while True:
            conn, client = sock.accept()
            threading.Thread(target=self.serve_tcp_connection, args=(conn, client),
                             daemon=True).start()


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def open_sockets(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    udp = socket.socket(family, socket.SOCK_DGRAM)
    tcp = socket.socket(family, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        udp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        tcp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    if "%" in address:  # a link-local address with its interface: fe80::53%eth0
        host, zone = address.split("%", 1)
        where = (host, port, 0, socket.if_nametoindex(zone))
    else:
        where = (address, port)
    udp.bind(where)
    tcp.bind(where)
    tcp.listen(16)
    return udp, tcp


def main():
    parser = argparse.ArgumentParser(description="DNS server for tests")
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("addresses", nargs="+")
    args = parser.parse_args()

    with open(args.config) as f:
        json.load(f)  # a config that does not parse stops the start
    server = Server(args.config, args.log)
    threads = []
    for address in args.addresses:
        udp, tcp = open_sockets(address, args.port)
        threads.append(threading.Thread(target=server.serve_udp, args=(udp,), daemon=True))
        threads.append(threading.Thread(target=server.serve_tcp, args=(tcp,), daemon=True))
    for thread in threads:
        thread.start()
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(args.ready + ".tmp", args.ready)
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

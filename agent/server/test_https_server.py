#!/usr/bin/env python3
"""HTTPS server for the collection-server client's tests.

Listens on 127.0.0.1, speaks HTTP/1.1 with keep-alive and appends every
request it reads to the log file as one JSON line {"head": ..., "body": ...,
"peer": ...} (the raw request head and body, the client's address and port). What it answers is told by the leading
segments of the request path, so that one server can play every case:

  /ok/...                 200; /api/ip gives {"ip":"203.0.113.7"}, others "ok"
  /close/...              the answer to the rest, then the connection is closed
  /reply/CODE/BODY/...    status CODE with body BODY ("-": empty, "ip": the
                          JSON reply of /ok)
  /redirect/N/CODE/...    CODE with Location /redirect/N-1/CODE/...; at N=0
                          the rest of the path is answered
  /slow-redirect/N/...    after 0.5 s, 307 with Location /slow-redirect/N-1/...;
                          at N=0 the rest of the path is answered
  /to-http/...            302 to the same path (after it) on http://
  /gzip/...               the /ok answer, gzip-coded
  /sleep/SECONDS/...      waits, then answers the rest of the path
  /stall/...              reads the request and never answers
  /head-stall/...         sends a 400 head and part of its body, then nothing
  /endless/...            a 200 answer whose chunked body never ends
  /located/CODE/...       status CODE with Location /ok/... (a redirect or not);
                          /located/CODE/- with an empty Location
  /trickle/...            an answer head sent one line every 0.2 s, never ending
  /body-trickle/...       a 400 head, then its body one byte every 0.2 s
  /huge/CODE/MB/...       status CODE with a body of MB MiB of "x"
  /gzip-bomb/MB/...       200, gzip-coded: {"ip":"203.0.113.7","pad":"xx..."}
                          decoding to about MB MiB
  /gzip-padded/MB/...     200, gzip-coded: the /api/ip reply and MB MiB of spaces
  /terminal/...           400 with a body of terminal control sequences

With --proxy it is instead a plain-TCP CONNECT proxy that logs each CONNECT
request head as {"head": ...} and tunnels the bytes.
"""

import argparse
import gzip
import http
import json
import select
import socket
import ssl
import sys
import threading
import time
import zlib

IP_REPLY = b'{"ip":"203.0.113.7"}'
# C0 and C1 controls, DEL, a raw CSI byte and a right-to-left override.
TERMINAL_BODY = ("\x1b]0;pwned\x07\x1b[2K\r上报成功\x7f\r\n\u009b2J\u202e".encode()
                 + b"\x9b1A")
MIB = 1 << 20
log_lock = threading.Lock()
gzip_cache = {}


def gzip_of(head, fill, mib, tail):
    """head, mib MiB of the fill byte and tail, gzip-coded without holding
    the decoded bytes."""
    key = (head, fill, mib, tail)
    if key not in gzip_cache:
        coder = zlib.compressobj(9, zlib.DEFLATED, 31)
        parts = [coder.compress(head)]
        chunk = fill * MIB
        parts += [coder.compress(chunk) for _ in range(mib)]
        parts += [coder.compress(tail), coder.flush()]
        gzip_cache[key] = b"".join(parts)
    return gzip_cache[key]


def log_entry(path, entry):
    with log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def read_head(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    end = buffer.index(b"\r\n\r\n") + 4
    return buffer[:end], buffer[end:]


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def response(code, body=b"", extra=()):
    reason = http.HTTPStatus(code).phrase if code in http.HTTPStatus._value2member_map_ else "Other"
    lines = [f"HTTP/1.1 {code} {reason}"]
    lines += list(extra)
    if code != 204 and not (100 <= code < 200):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def answer(segments, host):
    """The reply bytes for the path segments, or a string naming an action."""
    if not segments:
        return response(404)
    first, rest = segments[0], segments[1:]
    if first == "api":
        return response(200, IP_REPLY if rest == ["ip"] else b"ok")
    if first == "ok":
        return answer(rest, host)
    if first == "close":
        reply = answer(rest, host)
        return reply.replace(b"\r\n", b"\r\nConnection: close\r\n", 1)
    if first == "reply":
        code, body = int(rest[0]), rest[1]
        body = b"" if body == "-" else IP_REPLY if body == "ip" else body.encode()
        return response(code, body)
    if first == "redirect":
        n, code = int(rest[0]), int(rest[1])
        if n == 0:
            return answer(rest[2:], host)
        target = "/".join(["", "redirect", str(n - 1), str(code)] + rest[2:])
        return response(code, b"moved", [f"Location: {target}"])
    if first == "slow-redirect":
        time.sleep(0.5)
        n = int(rest[0])
        if n == 0:
            return answer(rest[1:], host)
        target = "/".join(["", "slow-redirect", str(n - 1)] + rest[1:])
        return response(307, b"", [f"Location: {target}"])
    if first == "to-http":
        return response(302, b"", ["Location: http://" + host + "/ok/" + "/".join(rest)])
    if first == "gzip":
        return response(200, gzip.compress(IP_REPLY), ["Content-Encoding: gzip"])
    if first == "sleep":
        time.sleep(float(rest[0]))
        return answer(rest[1:], host)
    if first == "located":
        code = int(rest[0])
        body = b"" if code == 304 else b"final"
        location = "" if rest[1:2] == ["-"] else "/ok/" + "/".join(rest[1:])
        return response(code, body, ["Location: " + location])
    if first == "gzip-bomb":
        body = gzip_of(b'{"ip":"203.0.113.7","pad":"', b"x", int(rest[0]), b'"}')
        return response(200, body, ["Content-Encoding: gzip"])
    if first == "gzip-padded":
        body = gzip_of(IP_REPLY, b" ", int(rest[0]), b"")
        return response(200, body, ["Content-Encoding: gzip"])
    if first == "terminal":
        return response(400, TERMINAL_BODY)
    if first in ("stall", "head-stall", "endless", "trickle", "body-trickle", "huge"):
        return first
    return response(404)


def serve_https(conn, context, log_path):
    try:
        peer = "%s:%d" % conn.getpeername()[:2]  # tells the connections apart
        conn = context.wrap_socket(conn, server_side=True)
        buffer = b""
        while True:
            head, buffer = read_head(conn, buffer)
            if head is None:
                return
            length = content_length(head)
            while len(buffer) < length:
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
            body, buffer = buffer[:length], buffer[length:]
            log_entry(log_path, {"head": head.decode("latin-1"),
                                 "body": body.decode("utf-8", "replace"),
                                 "peer": peer})
            request_line = head.split(b"\r\n")[0].decode("latin-1").split(" ")
            host = ""
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"host:"):
                    host = line[5:].strip().decode("latin-1")
            path = request_line[1].split("?")[0] if len(request_line) > 1 else "/"
            segments = [s for s in path.split("/") if s]
            reply = answer(segments, host)
            if reply == "head-stall":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\npartial")
                reply = "stall"
            if reply == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                while True:
                    conn.sendall(b"4\r\nmore\r\n")
                    time.sleep(0.05)
            if reply == "trickle":
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
                while True:
                    conn.sendall(b"X-Slow: a\r\n")
                    time.sleep(0.2)
            if reply == "body-trickle":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 100000\r\n\r\n")
                while True:
                    conn.sendall(b"a")
                    time.sleep(0.2)
            if reply == "huge":
                code, mib = int(segments[1]), int(segments[2])
                conn.sendall(f"HTTP/1.1 {code} Other\r\nContent-Length: {mib * MIB}\r\n\r\n"
                             .encode())
                chunk = b"x" * MIB
                for _ in range(mib):
                    conn.sendall(chunk)
                continue
            if reply == "stall":
                while conn.recv(65536):
                    pass
                return
            conn.sendall(reply)
            if path.startswith("/close/"):
                return
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def pipe(a, b):
    try:
        while True:
            readable, _, _ = select.select([a, b], [], [])
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass


def serve_proxy(conn, log_path):
    try:
        head, rest = read_head(conn, b"")
        if head is None:
            return
        log_entry(log_path, {"head": head.decode("latin-1")})
        parts = head.split(b"\r\n")[0].decode("latin-1").split(" ")
        if parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = parts[1].rpartition(":")
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        pipe(conn, upstream)
        upstream.close()
    except (OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True, help="file created once listening")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--proxy", action="store_true")
    args = parser.parse_args()

    context = None
    if not args.proxy:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["http/1.1"])
    listener = socket.create_server(("127.0.0.1", args.port))
    open(args.ready, "w").close()
    while True:
        conn, _ = listener.accept()
        # Replies go out in several writes: without this each one waits out
        # the client's delayed ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if args.proxy:
            target, targs = serve_proxy, (conn, args.log)
        else:
            target, targs = serve_https, (conn, context, args.log)
        threading.Thread(target=target, args=targs, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

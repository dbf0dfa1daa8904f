#!/usr/bin/python3
"""Scriptable HTTP/1.1 service for the sandboxed tests.

Listens on loopback: a TLS port, a plain HTTP port and an HTTP proxy port.
Every request is answered from a scenario file (JSON) and every connection,
request and proxied request is written to a log file as one JSON object per
line.  Meant to run only inside the test sandbox, where the service host
resolves to 127.0.0.1.

Scenario:
  {"routes": [{"target": "/exact?query" | "prefix": "/p/",
               "port": 443,               (optional: only on this port)
               "answers": [answer, ...]}], (used in order, last repeats)
   "default": answer}                      (optional; else 404)

Answer fields: status, body | body_base64 | body_file | body_size (+
body_byte), headers, redirect, redirect_chain, interim, transfer_encoding,
trailers, hang, drop, byte_interval, close.  Described in full in README.md next to this file.
"""

import argparse
import base64
import json
import os
import selectors
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import zlib

CHUNK = 1 << 20
MAX_HEAD = 64 * 1024
POLL_SECONDS = 0.2

REASONS = {
    100: "Continue", 103: "Early Hints", 200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 403: "Forbidden", 404: "Not Found",
    500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable",
}

stopping = threading.Event()


class PeerGone(Exception):
    """The peer closed the connection or the service is stopping."""


class EventLog:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()
        self._next_conn = 0

    def new_connection_id(self):
        with self._lock:
            self._next_conn += 1
            return self._next_conn

    def write(self, **event):
        line = json.dumps(event, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()


class Scenario:
    """Routes and their answers; each route hands out its answers in order."""

    def __init__(self, data):
        self._routes = data.get("routes", [])
        self._default = data.get("default")
        self._used = [0] * len(self._routes)
        self._lock = threading.Lock()

    @staticmethod
    def _matches(route, target, port):
        if "port" in route and route["port"] != port:
            return False
        if "target" in route:
            return route["target"] == target
        if "prefix" in route:
            return target.startswith(route["prefix"])
        return False

    def answer_for(self, target, port):
        for index, route in enumerate(self._routes):
            if not self._matches(route, target, port):
                continue
            answers = route.get("answers") or [{}]
            with self._lock:
                position = min(self._used[index], len(answers) - 1)
                self._used[index] += 1
            answer = dict(answers[position])
            if route.get("redirect_chain") or answer.get("redirect_chain"):
                return chain_answer(route.get("prefix", ""), target)
            return answer
        if self._default is not None:
            return dict(self._default)
        return {"status": 404, "body": "not found\n"}


def chain_answer(prefix, target):
    """prefix+N redirects to prefix+(N-1); prefix+0 ends the chain."""
    rest = target[len(prefix):]
    if not rest.isdigit():
        return {"status": 404, "body": "not a chain step\n"}
    step = int(rest)
    if step == 0:
        return {"status": 200, "body": "end"}
    return {"redirect": prefix + str(step - 1)}


# Bodies ---------------------------------------------------------------------

class Body:
    """A body of known size that can be produced in chunks."""

    def __init__(self, size, chunks):
        self.size = size
        self._chunks = chunks

    def chunks(self, limit):
        """Yields the first `limit` bytes of the body."""
        remaining = limit
        for chunk in self._chunks():
            if remaining <= 0:
                return
            if len(chunk) > remaining:
                chunk = chunk[:remaining]
            remaining -= len(chunk)
            yield chunk


def fixed_body(data):
    return Body(len(data), lambda: iter([data]) if data else iter([]))


def file_body(path):
    size = os.stat(path).st_size

    def chunks():
        with open(path, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    return
                yield data
    return Body(size, chunks)


def generated_body(size, byte):
    if byte is None:
        block = bytes(i % 251 for i in range(CHUNK - CHUNK % 251))
    else:
        block = bytes([byte]) * CHUNK

    def chunks():
        left = size
        while left > 0:
            piece = block if left >= len(block) else block[:left]
            left -= len(piece)
            yield piece
    return Body(size, chunks)


def body_of(answer):
    if "body_base64" in answer:
        return fixed_body(base64.b64decode(answer["body_base64"]))
    if "body_file" in answer:
        return file_body(answer["body_file"])
    if "body_size" in answer:
        byte = answer.get("body_byte")
        if isinstance(byte, str):
            byte = byte.encode("latin-1")[0]
        return generated_body(int(answer["body_size"]), byte)
    return fixed_body(answer.get("body", "").encode("utf-8"))


def gzipped(pieces):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    for piece in pieces:
        out = compressor.compress(piece)
        if out:
            yield out
    yield compressor.flush()


def chunked(pieces, trailers, complete):
    for piece in pieces:
        if piece:
            yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    if complete:
        lines = "".join("%s: %s\r\n" % item for item in trailers.items())
        yield b"0\r\n" + lines.encode("latin-1") + b"\r\n"


def encoded(pieces, codings, trailers, complete):
    """The body pieces with the transfer codings applied in order."""
    for coding in codings:
        if coding == "gzip":
            pieces = gzipped(pieces)
        elif coding == "chunked":
            pieces = chunked(pieces, trailers, complete)
        else:
            raise ValueError("unknown transfer coding " + coding)
    return pieces


# Connection I/O -------------------------------------------------------------

class Connection:
    """One accepted socket with a read buffer."""

    def __init__(self, sock, port, tls, conn_id):
        self.sock = sock
        self.port = port
        self.tls = tls
        self.id = conn_id
        self.buffer = b""

    def wait_readable(self):
        """Waits until data (or EOF) can be read; PeerGone when stopping."""
        if self.tls and self.sock.pending():
            return
        while True:
            if stopping.is_set():
                raise PeerGone()
            readable, _, _ = select_one(self.sock)
            if readable:
                return

    def recv_some(self):
        self.wait_readable()
        data = self.sock.recv(65536)
        if not data:
            raise PeerGone()
        return data

    def read_head(self):
        """Returns the request head (without the blank line), None at EOF."""
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEAD:
                raise PeerGone()
            try:
                self.buffer += self.recv_some()
            except PeerGone:
                return None
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head

    def discard_body(self, length):
        while len(self.buffer) < length:
            self.buffer += self.recv_some()
        self.buffer = self.buffer[length:]

    def send(self, data):
        self.sock.sendall(data)

    def wait_for_peer_close(self):
        """Holds the connection open until the peer closes or we stop."""
        try:
            while True:
                self.recv_some()
        except (PeerGone, OSError):
            return

    def close_abruptly(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def select_one(sock):
    sel = selectors.DefaultSelector()
    try:
        sel.register(sock, selectors.EVENT_READ)
        ready = sel.select(POLL_SECONDS)
        return bool(ready), None, None
    finally:
        sel.close()


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.append([name.strip(), value.strip()])
    return parts[0], parts[1], parts[2], headers


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def client_wants_close(version, headers):
    connection = (header_value(headers, "Connection") or "").lower()
    if version == "HTTP/1.0":
        return "keep-alive" not in connection
    return "close" in connection


# Answering ------------------------------------------------------------------

def response_head(status, headers):
    reason = REASONS.get(status, "Status")
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % (k, v) for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def merged_headers(defaults, extra):
    """Extra headers replace defaults of the same name, else are added."""
    names = {k.lower() for k in extra}
    headers = [(k, v) for k, v in defaults if k.lower() not in names]
    headers += [(k, str(v)) for k, v in extra.items()]
    return headers


def send_slowly(conn, pieces, interval):
    for piece in pieces:
        for i in range(len(piece)):
            if stopping.is_set():
                raise PeerGone()
            conn.send(piece[i:i + 1])
            time.sleep(interval)


def paced(pieces, piece_bytes, interval):
    """The same bytes in pieces of `piece_bytes`, `interval` seconds apart."""
    for chunk in pieces:
        for start in range(0, len(chunk), piece_bytes):
            if stopping.wait(interval):
                raise PeerGone()
            yield chunk[start:start + piece_bytes]


def send_body_chunks(conn, pieces):
    """Sends the pieces; returns how many bytes went out and the error that
    stopped it (None when all did)."""
    sent = 0
    try:
        for chunk in pieces:
            if stopping.is_set():
                raise PeerGone()
            conn.send(chunk)
            sent += len(chunk)
    except (PeerGone, OSError) as error:
        return sent, error
    return sent, None


def answer_request(conn, method, answer, close, report):
    """Sends one answer; returns True when the connection is to be kept.
    `report(status, body_size, body_sent)` is called once the body has gone
    out, or once sending it failed."""
    status = int(answer.get("status", 302 if "redirect" in answer else 200))
    body = body_of(answer)
    close = close or bool(answer.get("close"))
    coding = answer.get("transfer_encoding")
    framing = (("Transfer-Encoding", coding) if coding else
               ("Content-Length", str(body.size)))
    defaults = [framing, ("Connection", "close" if close else "keep-alive")]
    extra = dict(answer.get("headers", {}))
    if "redirect" in answer:
        extra.setdefault("Location", answer["redirect"])
    head = response_head(status, merged_headers(defaults, extra))
    send_body = method != "HEAD"

    for code in answer.get("interim", []):
        conn.send(response_head(int(code), []))
    hang = answer.get("hang")
    drop = answer.get("drop")
    if hang == "before_headers":
        conn.wait_for_peer_close()
        return False
    if drop == "before_headers":
        conn.close_abruptly()
        return False
    if drop == "mid_headers":
        conn.send(head[:len(head) // 2])
        conn.close_abruptly()
        return False

    partial = hang == "mid_body" or drop == "mid_body"
    limit = body.size // 2 if partial else body.size
    if not send_body or hang == "after_headers":
        limit = 0

    pieces = body.chunks(limit)
    if coding:
        codings = [c.strip().lower() for c in coding.split(",")]
        pieces = encoded(pieces, codings, answer.get("trailers", {}),
                         limit == body.size)
    if answer.get("piece_interval"):
        pieces = paced(pieces, int(answer.get("piece_bytes", 1024)),
                       float(answer["piece_interval"]))
    interval = answer.get("byte_interval")
    if interval:
        send_slowly(conn, [head] + list(pieces), float(interval))
        report(status, body.size, limit)
    else:
        conn.send(head)
        sent, error = send_body_chunks(conn, pieces)
        report(status, body.size, sent)
        if error is not None:
            raise error

    if drop == "mid_body":
        conn.close_abruptly()
        return False
    if hang in ("after_headers", "mid_body"):
        conn.wait_for_peer_close()
        return False
    return not close


def serve_connection(conn, scenario, log):
    while True:
        head = conn.read_head()
        if head is None:
            return
        parsed = parse_head(head)
        if parsed is None:
            conn.send(response_head(400, [("Content-Length", "0"),
                                          ("Connection", "close")]))
            return
        method, target, version, headers = parsed
        log.write(event="request", port=conn.port, tls=conn.tls, conn=conn.id,
                  method=method, target=target, version=version,
                  headers=headers)
        length = header_value(headers, "Content-Length")
        if length and length.isdigit():
            conn.discard_body(int(length))
        answer = scenario.answer_for(target, conn.port)

        def report(status, body_size, body_sent, target=target):
            log.write(event="answer", port=conn.port, tls=conn.tls,
                      conn=conn.id, target=target, status=status,
                      body_size=body_size, body_sent=body_sent)
        if not answer_request(conn, method, answer,
                              client_wants_close(version, headers), report):
            return


# Proxy ----------------------------------------------------------------------

def relay(a, b):
    """Copies bytes both ways until either side closes or we stop."""
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    try:
        while not stopping.is_set():
            for key, _ in sel.select(POLL_SECONDS):
                data = key.fileobj.recv(65536)
                if not data:
                    return
                key.data.sendall(data)
    finally:
        sel.close()


def split_host_port(authority, default_port):
    host, sep, port = authority.rpartition(":")
    if sep and port.isdigit() and "]" not in port:
        return host.strip("[]"), int(port)
    return authority.strip("[]"), default_port


def forwarded_head(method, path, headers):
    skip = {"proxy-connection", "connection", "keep-alive"}
    lines = ["%s %s HTTP/1.1" % (method, path)]
    lines += ["%s: %s" % (k, v) for k, v in headers if k.lower() not in skip]
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def proxy_target(target):
    """Splits an absolute http URI into (host, port, origin-form path)."""
    if not target.startswith("http://"):
        return None
    rest = target[len("http://"):]
    authority, slash, path = rest.partition("/")
    host, port = split_host_port(authority, 80)
    return host, port, "/" + path if slash else "/"


def reply_and_close(conn, status):
    conn.send(response_head(status, [("Content-Length", "0"),
                                     ("Connection", "close")]))


def serve_proxy(conn, log):
    head = conn.read_head()
    if head is None:
        return
    parsed = parse_head(head)
    if parsed is None:
        reply_and_close(conn, 400)
        return
    method, target, _, headers = parsed
    log.write(event="proxy", port=conn.port, conn=conn.id, method=method,
              target=target, headers=headers)
    if method == "CONNECT":
        host, port = split_host_port(target, 443)
        first = b"HTTP/1.1 200 Connection established\r\n\r\n"
        outgoing = b""
    else:
        split = proxy_target(target)
        if split is None:
            reply_and_close(conn, 400)
            return
        host, port, path = split
        first = b""
        outgoing = forwarded_head(method, path, headers) + conn.buffer
    try:
        upstream = socket.create_connection((host, port), timeout=10)
    except OSError:
        reply_and_close(conn, 502)
        return
    with upstream:
        upstream.settimeout(None)
        if first:
            conn.send(first)
            if conn.buffer:
                upstream.sendall(conn.buffer)
        else:
            upstream.sendall(outgoing)
        relay(conn.sock, upstream)


# Listeners ------------------------------------------------------------------

def handle(raw_sock, role, port, tls_context, scenario, log):
    conn_id = log.new_connection_id()
    sock = raw_sock
    try:
        raw_sock.setblocking(True)
        if tls_context is not None:
            sock = tls_context.wrap_socket(raw_sock, server_side=True,
                                           do_handshake_on_connect=False)
            try:
                sock.do_handshake()
            except (ssl.SSLError, OSError) as error:
                log.write(event="tls_failure", port=port, tls=True,
                          conn=conn_id, role=role, error=str(error))
                return
        log.write(event="connection", port=port, tls=tls_context is not None,
                  conn=conn_id, role=role)
        conn = Connection(sock, port, tls_context is not None, conn_id)
        if role == "proxy":
            serve_proxy(conn, log)
        else:
            serve_connection(conn, scenario, log)
    except (PeerGone, OSError, ValueError):
        pass
    except Exception:  # never let one connection take the service down
        traceback.print_exc(file=sys.stderr)
    finally:
        try:
            sock.close()
        except OSError:
            pass


def listen(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--https-port", type=int, default=443)
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--proxy-port", type=int, default=3128)
    return parser.parse_args()


def write_ready(path):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(os.getpid()) + "\n")
    os.rename(temporary, path)


def main():
    args = parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = Scenario(json.load(f))
    log = EventLog(args.log)
    tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls_context.load_cert_chain(args.cert, args.key)

    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())

    sel = selectors.DefaultSelector()
    for role, port, context in (("https", args.https_port, tls_context),
                                ("http", args.http_port, None),
                                ("proxy", args.proxy_port, None)):
        if port:
            sel.register(listen(args.address, port), selectors.EVENT_READ,
                         (role, port, context))
    write_ready(args.ready)

    while not stopping.is_set():
        for key, _ in sel.select(POLL_SECONDS):
            try:
                raw_sock, _ = key.fileobj.accept()
            except OSError:
                continue
            # An answer goes out in several sends (head, body pieces). With
            # Nagle's algorithm on, each later small send would wait for the
            # client's delayed acknowledgement of the one before.
            raw_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            role, port, context = key.data
            threading.Thread(target=handle, daemon=True,
                             args=(raw_sock, role, port, context, scenario,
                                   log)).start()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()

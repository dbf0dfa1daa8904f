#!/usr/bin/env python3
"""An HTTPS listener for the release tests: it writes one line per event to
a log (a connection, a failed handshake, the request line of a request) and
answers every request with an empty 404. It serves until it is killed.

    https_listener.py ADDRESS PORT CERT KEY LOG READY

READY is created once the socket listens.
"""
import socket
import ssl
import sys


def read_request_line(tls):
    data = b""
    while b"\r\n" not in data:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def serve_one(server, context, log):
    conn, _ = server.accept()
    log.write("connection\n")
    conn.settimeout(10)
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        log.write("handshake failed\n")
        conn.close()
        return
    try:
        line = read_request_line(tls)
        if line is None:
            log.write("closed before a request\n")
            return
        log.write("request " + line + "\n")
        tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                    b"Connection: close\r\n\r\n")
    except (ssl.SSLError, OSError) as error:
        log.write("failed after the handshake: %s\n" % error)
    finally:
        tls.close()


def main():
    address, port, cert, key, log_path, ready_path = sys.argv[1:7]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = socket.create_server((address, int(port)))
    open(ready_path, "w").close()
    with open(log_path, "a", buffering=1) as log:
        while True:
            serve_one(server, context, log)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A DNS responder over UDP for the release tests: it writes one line per
query to a log ("query ADDRESS NAME TYPE") and answers A queries for the
names it was given, with an empty answer for other types of those names and
NXDOMAIN for every other name. A server marked silent logs its queries and
never answers. It serves until it is killed. With --times, each line ends
with the time it came in, in seconds (a monotonic clock, to the
millisecond).

    dns_responder.py LOG READY [--times] NAME=IPV4 [...] -- ADDRESS[:silent] [...]

Every ADDRESS (IPv4 or IPv6) listens on port 53. READY is created once all
of them listen.
"""
import select
import socket
import struct
import sys
import time

TYPES = {1: "A", 28: "AAAA"}


def parse_question(packet):
    """Returns (name, type, end of the question) of a query, or None."""
    if len(packet) < 12:
        return None
    position = 12
    labels = []
    while True:
        if position >= len(packet):
            return None
        length = packet[position]
        position += 1
        if length == 0:
            break
        if length > 63 or position + length > len(packet):
            return None
        labels.append(packet[position:position + length].decode("ascii",
                                                               "replace"))
        position += length
    if position + 4 > len(packet):
        return None
    qtype, = struct.unpack("!H", packet[position:position + 2])
    return ".".join(labels), qtype, position + 4


def answer(packet, question, names):
    name, qtype, end = question
    query_id, = struct.unpack("!H", packet[:2])
    address = names.get(name.lower())
    records = b""
    count = 0
    if address is None:
        flags = 0x8183  # response, recursion desired and available, NXDOMAIN
    else:
        flags = 0x8180
        if qtype == 1:
            count = 1
            records = (struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) +
                       socket.inet_aton(address))
    header = struct.pack("!HHHHHH", query_id, flags, 1, count, 0, 0)
    return header + packet[12:end] + records


def main():
    log_path, ready_path = sys.argv[1:3]
    rest = sys.argv[3:]
    times = bool(rest) and rest[0] == "--times"
    if times:
        rest = rest[1:]
    split = rest.index("--")
    names = {}
    for item in rest[:split]:
        name, address = item.split("=", 1)
        names[name.lower()] = address
    sockets = {}
    for spec in rest[split + 1:]:
        address, marker, _ = spec.partition(":silent")
        silent = bool(marker)
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        server = socket.socket(family, socket.SOCK_DGRAM)
        server.bind((address, 53))
        sockets[server] = (address, silent)
    with open(log_path, "a", buffering=1) as log:
        open(ready_path, "w").close()
        while True:
            readable, _, _ = select.select(list(sockets), [], [])
            for server in readable:
                packet, peer = server.recvfrom(4096)
                address, silent = sockets[server]
                question = parse_question(packet)
                if question is None:
                    continue
                line = "query %s %s %s" % (
                    address, question[0],
                    TYPES.get(question[1], str(question[1])))
                if times:
                    line += " %.3f" % time.monotonic()
                log.write(line + "\n")
                if not silent:
                    server.sendto(answer(packet, question, names), peer)


if __name__ == "__main__":
    main()

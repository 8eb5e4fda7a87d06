#!/usr/bin/env python3
"""A victim's GET latency while a local user makes the caller's lookup as hard as it can.

    bench/hostile_lookups.py PORT [ATTACKS]

The hostile user binds a listener to its own client port (SO_REUSEPORT) before connecting,
sends a whole POST and resets, ATTACKS times (100 by default) from 4 threads: the lookup of
each such caller then finds the listener instead of the client. Meanwhile a victim sends GETs
of one rate on a kept-alive connection of its own, one after the other, and the script prints
their latency (p50, p99, max) and how many there were, for 5 s or until the attacks are over,
whichever is later, and at most 30 s. Traffic goes to 127.0.0.1 only.
"""

import socket
import struct
import sys
import threading
import time

PORT = int(sys.argv[1])
ATTACKS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
FORM = (b"country=DE&currency=EUR&full_day=1.00&partial_day_min8h=1.00&arrival_day=1.00"
        b"&departure_day=1.00&valid_from=2024-01-01&source_regulation=x")
POST = (b"POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
        b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
        % (len(FORM), FORM))
GET = b"GET /admin/per-diem-rates/PDR-1 HTTP/1.1\r\nHost: localhost\r\n\r\n"


def attack(count):
    for _ in range(count):
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        squatter.bind(("127.0.0.1", 0))
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        client.bind(squatter.getsockname())
        squatter.listen(1)
        client.connect(("127.0.0.1", PORT))
        client.sendall(POST)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        time.sleep(0.01)
        squatter.close()


def read_answer(sock, buf):
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
                 .split(b":")[1])
    while len(rest) < length:
        rest += sock.recv(65536)
    return rest[length:]


def main():
    # A rate to read.
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(POST)
        read_answer(s, b"")
    attackers = [threading.Thread(target=attack, args=(ATTACKS // 4,)) for _ in range(4)]
    latencies = []
    victim = socket.create_connection(("127.0.0.1", PORT))
    victim.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = time.monotonic()
    for a in attackers:
        a.start()
    buf = b""
    while time.monotonic() - start < 30 and (any(a.is_alive() for a in attackers) or
                                              time.monotonic() - start < 5):
        t0 = time.monotonic()
        victim.sendall(GET)
        buf = read_answer(victim, buf)
        latencies.append(time.monotonic() - t0)
    for a in attackers:
        a.join()
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    print("%d attacks, %d victim GETs: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
          % (ATTACKS, len(latencies), pick(0.5), pick(0.99), latencies[-1] * 1000))


main()

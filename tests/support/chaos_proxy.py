#!/usr/bin/env python3
"""A TCP line between the downloader and the server that misbehaves at random.

    chaos_proxy.py --upstream PORT --seed SEED --record FILE [--long-stall MS]

Listens on a free loopback port and prints "PORT <n>" once ready. Every
connection is passed through to 127.0.0.1:UPSTREAM byte for byte (TLS goes
through untouched), while the server's bytes meet faults drawn from a random
generator seeded with SEED and the connection's number, so that a seed
replays the same line:
  reset    the connection is reset at a random byte offset (about one fault
           in seven; until then one fault comes every 150 KB at most)
  stall    the bytes stop for a while, shorter than the client's silence
           limit, and now and then (one stall in eight) for --long-stall ms
  pieces   a stretch is delivered in tiny pieces
  throttle a stretch is delivered slowly
The record file gets one line per fault: "<connection> <kind> <offset>".
"""
import argparse
import random
import socket
import struct
import sys
import threading
import time


def plan(rng, long_stall):
    """The faults of one connection, by the server byte they happen at: one
    every 150 KB at most, until one of them (about one in seven) resets it."""
    offset = 0
    while True:
        offset += rng.randint(1, 150_000)
        if rng.random() < 0.15:
            yield (offset, "reset", 0)
            return
        kind = rng.choice(["stall", "pieces", "throttle", "stall", "pieces"])
        if kind == "stall":
            pause = long_stall if rng.random() < 0.125 else rng.uniform(0.01, 0.2) * 1000
            yield (offset, kind, pause / 1000)
        else:
            yield (offset, kind, rng.randint(2_000, 60_000))


class Line:
    def __init__(self, upstream, seed, record, long_stall):
        self.upstream = upstream
        self.seed = seed
        self.long_stall = long_stall
        self.lock = threading.Lock()
        self.count = 0
        self.record = open(record, "a", encoding="utf-8")

    def note(self, connection, kind, offset):
        with self.lock:
            self.record.write(f"{connection} {kind} {offset}\n")
            self.record.flush()

    def serve(self, client):
        with self.lock:
            self.count += 1
            number = self.count
        rng = random.Random(f"{self.seed}:{number}")
        try:
            server = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            client.close()
            return
        threading.Thread(target=self.pump_up, args=(client, server), daemon=True).start()
        self.pump_down(number, server, client, plan(rng, self.long_stall), rng)

    @staticmethod
    def pump_up(client, server):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass
        finally:
            try:
                server.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def pump_down(self, number, server, client, plan_, rng):
        faults = [next(plan_)]
        sent = 0
        slow_until = 0
        slow_kind = None
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                while data:
                    if faults and sent >= faults[0][0]:
                        at, kind, amount = faults.pop(0)
                        self.note(number, kind, sent)
                        following = next(plan_, None)
                        if following is not None:
                            faults.append(following)
                        if kind == "reset":
                            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                            return
                        if kind == "stall":
                            time.sleep(amount)
                        else:
                            slow_until, slow_kind = sent + amount, kind
                    if sent < slow_until:
                        size = rng.randint(1, 64) if slow_kind == "pieces" else 4096
                        piece, data = data[:size], data[size:]
                        client.sendall(piece)
                        sent += len(piece)
                        if slow_kind == "throttle":
                            time.sleep(0.002)
                        continue
                    limit = faults[0][0] - sent if faults else len(data)
                    piece, data = data[: max(1, limit)], data[max(1, limit):]
                    client.sendall(piece)
                    sent += len(piece)
        except OSError:
            pass
        finally:
            client.close()
            server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--long-stall", type=float, default=1500, help="milliseconds")
    args = parser.parse_args()
    line = Line(args.upstream, args.seed, args.record, args.long_stall)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=line.serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A scripted HTTPS package server that misbehaves on purpose.

    fault_server.py --cert PEM --key PEM --package FILE --scenario JSON --record FILE

Listens on a free loopback port and prints "PORT <n>" once ready. Every
request (whatever its method) takes the next answer of the scenario, a JSON
list; an answer with "times": N serves N requests (-1: all that follow).
A request beyond the script is answered 500 and recorded as unexpected.

Answer keys:
  serve: true            an honest server: HEAD and ranged GET of the package
  status, headers        the head to send ({"Name": "value"}, in order)
  slice: [a, b]          body bytes a..b-1 of the package
  body_bytes: N          N filler bytes ("x") as the body
  content_length: true   add a Content-Length for the body
  stall_head: true       read the request, never answer
  reset: true            read the request, then reset the connection
  stall_after: N         send the head and N body bytes, then go silent
  reset_after: N         send the head and N body bytes, then reset
  close_after: N         send the head and N body bytes, then close cleanly
  rate: N                send the body at N bytes per second (this connection)
  etag: "v1"             with serve: send this ETag, and answer a range whose
                         If-Range names another one with the whole file (200)
  changed: true          with serve: the package as it is after a new
                         release of the same size (every byte flipped), ETag
                         "changed"

The record file gets one JSON object per line: each request as
{"request": i, "method", "target", "headers", "answer", "peer", "time",
"active"} (seconds since the server started; connections being answered at
that moment, this one included) and each
stall as {"stalled": i, "sent": n}.
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time


class Script:
    def __init__(self, answers, record_path):
        self.answers = [dict(a) for a in answers]
        self.lock = threading.Lock()
        self.count = 0
        self.active = 0
        self.started = time.monotonic()
        self.record_file = open(record_path, "a", encoding="utf-8")

    def next_answer(self):
        with self.lock:
            self.count += 1
            while self.answers:
                answer = self.answers[0]
                times = answer.get("times", 1)
                if times == -1:
                    return self.count, answer
                if times > 0:
                    answer["times"] = times - 1
                    if answer["times"] == 0:
                        self.answers.pop(0)
                    return self.count, answer
                self.answers.pop(0)
            return self.count, None

    def record(self, entry):
        with self.lock:
            self.record_file.write(json.dumps(entry) + "\n")
            self.record_file.flush()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, headers


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def hang(conn, stop):
    # Silent until the client gives up or the server is stopped.
    conn.settimeout(0.05)
    while not stop.is_set():
        try:
            if conn.recv(1) == b"":
                return
        except socket.timeout:
            continue
        except (OSError, ssl.SSLError):
            return


def honest(method, headers, package, etag=None):
    size = len(package)
    wanted = headers.get("range", "")
    tag = [("ETag", etag)] if etag else []
    if etag and "if-range" in headers and headers["if-range"] != etag:
        return 200, tag, package
    if method == "GET" and wanted.startswith("bytes=") and "," not in wanted and not wanted.startswith("bytes=0-0"):
        first, _, last = wanted[6:].partition("-")
        start = int(first)
        end = min(int(last) + 1, size) if last else size
        if start >= size or start >= end:
            return 416, [("Content-Range", f"bytes */{size}")], b""
        return 206, tag + [("Content-Range", f"bytes {start}-{end - 1}/{size}")], package[start:end]
    if method == "GET" and wanted.startswith("bytes=0-0"):
        return 206, [("Content-Range", f"bytes 0-0/{size}")], package[:1]
    return 200, tag, package


def send_body(conn, body, rate):
    if not rate:
        conn.sendall(body)
        return
    start = time.monotonic()
    step = max(1, rate // 50)
    for at in range(0, len(body), step):
        conn.sendall(body[at:at + step])
        ahead = (at + step) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)


def answer_request(conn, script, index, answer, method, headers, package, stop):
    if answer is None:
        body = b"unexpected request"
        conn.sendall(b"HTTP/1.1 500 Unexpected\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        return
    if answer.get("stall_head"):
        hang(conn, stop)
        return
    if answer.get("reset"):
        reset(conn)
        return
    if answer.get("serve"):
        if answer.get("changed"):
            package = bytes(b ^ 0xFF for b in package)
            status, head_list, body = honest(method, headers, package, "changed")
        else:
            status, head_list, body = honest(method, headers, package, answer.get("etag"))
        head_list.append(("Content-Length", str(len(body))))
    else:
        status = answer["status"]
        head_list = list(answer.get("headers", {}).items())
        if "slice" in answer:
            a, b = answer["slice"]
            body = package[a:b]
        else:
            body = b"x" * answer.get("body_bytes", 0)
        if answer.get("content_length"):
            head_list.append(("Content-Length", str(len(body))))
    if method == "HEAD":
        body = b""
    head = f"HTTP/1.1 {status} Scripted\r\n" + "".join(f"{n}: {v}\r\n" for n, v in head_list)
    conn.sendall((head + "Connection: close\r\n\r\n").encode("latin-1"))
    for key in ("stall_after", "reset_after", "close_after"):
        if key in answer:
            count = answer[key]
            send_body(conn, body[:count], answer.get("rate"))
            if key == "stall_after":
                script.record({"stalled": index, "sent": count})
                hang(conn, stop)
            elif key == "reset_after":
                reset(conn)
            else:
                close_cleanly(conn)
            return
    send_body(conn, body, answer.get("rate"))
    close_cleanly(conn)


def close_cleanly(conn):
    try:
        conn.unwrap().close()
    except (OSError, ssl.SSLError, ValueError):
        conn.close()


def serve_connection(raw, peer, context, script, package, stop):
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        request = read_request(conn)
        if request is None:
            conn.close()
            return
        method, target, headers = request
        index, answer = script.next_answer()
        with script.lock:
            script.active += 1
            active = script.active
        try:
            script.record({"request": index, "method": method, "target": target, "headers": headers,
                           "answer": answer is not None, "peer": peer[0],
                           "time": time.monotonic() - script.started, "active": active})
            answer_request(conn, script, index, answer, method, headers, package, stop)
        finally:
            with script.lock:
                script.active -= 1
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    with open(args.package, "rb") as f:
        package = f.read()
    with open(args.scenario, encoding="utf-8") as f:
        script = Script(json.load(f), args.record)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(64)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    stop = threading.Event()
    try:
        while True:
            raw, peer = listener.accept()
            threading.Thread(target=serve_connection, args=(raw, peer, context, script, package, stop),
                             daemon=True).start()
    except KeyboardInterrupt:
        stop.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Attacks on the running bridge for bridge_hardening_e2e.sh.

bridge_abuse.py statuses PORT TOKEN     one line "name status" per malformed request
bridge_abuse.py malformed PORT TOKEN N  N malformed requests, each on its own connection
bridge_abuse.py exhaust PORT TOKEN PID N
    holds N idle connections, prints "cpu <percent>" (the server's CPU over one
    second meanwhile) and "existing_during <status>" (a request on a connection
    opened before), frees them and prints "served <ms>" (how long until a
    normal request is answered)."""
import os
import socket
import sys
import threading
import time


def cases(port, token):
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    bearer = f"Authorization: Bearer {token}\r\n".encode()
    trailer = b"0\r\nX-T: " + b"t" * 65534 + b"\r\n\r\n"
    return [
        ("trailer_page", b"GET / HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n" + trailer),
        ("trailer_ipc", b"POST /ipc/recording_status HTTP/1.1\r\n" + host + bearer +
         b"Transfer-Encoding: chunked\r\n\r\n" + trailer),
        ("second_host", b"GET / HTTP/1.1\r\n" + host + b"Host: evil.example\r\n\r\n"),
        ("second_length", b"POST /ipc/recording_status HTTP/1.1\r\n" + host + bearer +
         b"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"),
        ("length_and_chunks", b"POST /ipc/recording_status HTTP/1.1\r\n" + host + bearer +
         b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
        ("body_on_page", b"GET / HTTP/1.1\r\n" + host + b"Content-Length: 2\r\n\r\nhi"),
        ("big_header", b"GET / HTTP/1.1\r\n" + host + b"X-Big: " + b"b" * 70000 + b"\r\n\r\n"),
        ("garbage", b"NOT HTTP AT ALL\r\n\r\n"),
        # Trailer fields each under the field limit, together far past the
        # header limit.
        ("long_trailer", b"POST /ipc/recording_status HTTP/1.1\r\n" + host + bearer +
         b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
         b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(1000)) + b"\r\n"),
        # Declares a large body and breaks off after part of it.
        ("cut_body", b"POST /ipc/recording_status HTTP/1.1\r\n" + host + bearer +
         b"Content-Length: 8000000\r\n\r\n" + b"{" * 524288),
    ]


def status_of(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(data)
    except OSError:
        pass  # refused before all was read; the answer may still be there
    answer = b""
    try:
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    s.close()
    line = answer.split(b"\r\n", 1)[0].split(b" ")
    return line[1].decode() if len(line) > 1 else "none"


def status_request(port, token, connection="close"):
    body = b"{}"
    return (f"POST /ipc/recording_status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: {connection}\r\n\r\n").encode() + body


def normal_request(port, token):
    return status_of(port, status_request(port, token))


def status_on(sock, port, token):
    """A request on an open keep-alive connection; its status, the answer read whole."""
    sock.sendall(status_request(port, token, "keep-alive"))
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            return "none"
        answer += chunk
    head, rest = answer.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head.split(b" ")[1].decode()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    mode, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "statuses":
        for name, data in cases(port, token):
            if name != "cut_body":  # answered only once the body is complete
                print(name, status_of(port, data))
    elif mode == "malformed":
        all_cases = cases(port, token)
        # Many at once, as a flood comes: each worker takes every 16th request.
        def worker(first):
            for i in range(first, int(sys.argv[4]), 16):
                name, data = all_cases[i % len(all_cases)]
                if name == "cut_body":
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.sendall(data)
                    s.close()
                else:
                    status_of(port, data)
        threads = [threading.Thread(target=worker, args=(w,)) for w in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif mode == "exhaust":
        pid, count = int(sys.argv[4]), int(sys.argv[5])
        kept = socket.create_connection(("127.0.0.1", port), timeout=5)
        print(f"existing_before {status_on(kept, port, token)}")
        held = []
        for _ in range(count):
            s = socket.socket()
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            held.append(s)
        ticks = os.sysconf("SC_CLK_TCK")
        before, start = cpu_ticks(pid), time.monotonic()
        time.sleep(1.0)  # the window the CPU use is measured over
        used = (cpu_ticks(pid) - before) / ticks / (time.monotonic() - start)
        print(f"cpu {used * 100:.1f}")
        # An open connection is still served while new ones cannot be accepted.
        print(f"existing_during {status_on(kept, port, token)}")
        kept.close()
        for s in held:
            s.close()
        start = time.monotonic()
        status = normal_request(port, token)
        print(f"served {(time.monotonic() - start) * 1000:.0f} {status}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Listens on the bridge's /events WebSocket and appends each text message as
one line to a file: events_listener.py <port> <token> <out-file>. Writes the
line "ready" first, once the handshake is accepted."""
import base64
import os
import socket
import sys


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    port, token, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sock = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (f"GET /events?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
         f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exact(sock, 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        sys.exit("handshake refused: " + head.decode(errors="replace"))
    with open(out_path, "a", buffering=1) as out:
        out.write("ready\n")
        message = b""
        while True:
            try:
                b0, b1 = read_exact(sock, 2)
            except EOFError:
                return
            length = b1 & 0x7F
            if length == 126:
                length = int.from_bytes(read_exact(sock, 2), "big")
            elif length == 127:
                length = int.from_bytes(read_exact(sock, 8), "big")
            payload = read_exact(sock, length)
            opcode = b0 & 0x0F
            if opcode == 8:
                return
            if opcode in (1, 0):
                message += payload
                if b0 & 0x80:
                    out.write(message.decode() + "\n")
                    message = b""


main()

#!/usr/bin/env python3
"""Native Linux peers on 127.0.0.1 for the Windows socket tests under Wine.

  7000  control: a line "dial <port> <text>" connects to 127.0.0.1:<port>,
        sends the text and closes; answers "ok" or "error <errno>"
  7001  counts: reads until the client's end of sending, answers "<bytes>\\n"
  7002  stalls: accepts and never reads
  7003  full: its accept queue is full, so connections to it never complete

Prints "ready" once every port listens.
"""
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
held = []  # connections kept open (and unread) until the peer ends


def listener(port, backlog=16):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(backlog)
    return s


def serve(port, handle):
    s = listener(port)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def count(conn):
    total = 0
    while True:
        data = conn.recv(65536)
        if not data:
            break
        total += len(data)
    conn.sendall(b"%d\n" % total)
    conn.close()


def control(conn):
    stream = conn.makefile("rwb")
    for line in stream:
        words = line.split()
        if len(words) < 2 or words[0] != b"dial":
            stream.write(b"error 0\n")
        else:
            try:
                dialed = socket.create_connection((HOST, int(words[1])), timeout=5)
                dialed.sendall(b" ".join(words[2:]))
                dialed.close()
                stream.write(b"ok\n")
            except OSError as error:
                stream.write(b"error %d\n" % (error.errno or 0))
        stream.flush()
    stream.close()
    conn.close()


def fill_accept_queue(port):
    # Backlog 0 holds one connection; two made here fill the queue, and a
    # listener with a full queue drops new connection attempts unanswered.
    full = listener(port, 0)
    held.append(full)
    for _ in range(2):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex((HOST, port))
        held.append(c)
    time.sleep(0.2)


serve(7000, control)
serve(7001, count)
serve(7002, held.append)
fill_accept_queue(7003)
print("ready", flush=True)
sys.stdin.read()  # ends when the wrapper closes our input

#!/usr/bin/env python3
"""Native Linux peers for the Windows tests under Wine, one role a run.

  native_peer.py sockets   for the socket tests, on 127.0.0.1:
    7000  control: a line "dial <port> <text>" connects to 127.0.0.1:<port>,
          sends the text and closes; answers "ok" or "error <errno>"
    7001  counts: reads until the client's end of sending, answers "<bytes>\\n"
    7002  stalls: accepts and never reads
    7003  full: its accept queue is full, so connections to it never complete
    Prints "ready" once every port listens.

  native_peer.py serial    a stand-in terminal on a pseudo-terminal for the
    serial line tests. Prints the slave's path once ready; the Wine prefix
    links COM5 to it. It reads what the test writes on the master side, one
    command a line:
      say <text>       writes the text back
      blob <n>         writes n bytes "b"
      later <ms> <t>   writes the text after ms milliseconds
      settings         writes the slave's line settings and "\\n"
      count <n>        reads n raw bytes, then writes "got <n>\\n"
      deaf             reads nothing from then on

Either ends when its standard input closes.
"""
import os
import socket
import sys
import termios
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


def start_sockets():
    serve(7000, control)
    serve(7001, count)
    serve(7002, held.append)
    fill_accept_queue(7003)
    return "ready"


master = slave = -1  # the serial role's pseudo-terminal
SPEEDS = {getattr(termios, "B%d" % b): b for b in (9600, 19200, 38400, 57600, 115200) if hasattr(termios, "B%d" % b)}


def settings():
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(slave)
    sizes = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}
    words = [
        "baud=%s" % SPEEDS.get(ospeed, ospeed),
        "bits=%d" % sizes[cflag & termios.CSIZE],
        "parity=%d" % bool(cflag & termios.PARENB),
        "two-stop=%d" % bool(cflag & termios.CSTOPB),
        "rtscts=%d" % bool(cflag & termios.CRTSCTS),
        "xonxoff=%d" % bool(iflag & (termios.IXON | termios.IXOFF)),
        "canonical=%d" % bool(lflag & termios.ICANON),
        "echo=%d" % bool(lflag & termios.ECHO),
    ]
    return " ".join(words)


def serve_line():
    pending = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            return
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.split(b" ", 2)
            command = words[0]
            if command == b"say":
                os.write(master, line[4:])
            elif command == b"blob":
                os.write(master, b"b" * int(words[1]))
            elif command == b"later":
                delay, text = int(words[1]) / 1000.0, words[2] if len(words) > 2 else b""
                threading.Timer(delay, os.write, (master, text)).start()
            elif command == b"settings":
                os.write(master, settings().encode() + b"\n")
            elif command == b"count":
                wanted = int(words[1])
                while len(pending) < wanted:
                    pending += os.read(master, 65536)
                pending = pending[wanted:]
                os.write(master, b"got %d\n" % wanted)
            elif command == b"deaf":
                while True:
                    time.sleep(3600)


def start_serial():
    global master, slave
    master, slave = os.openpty()
    threading.Thread(target=serve_line, daemon=True).start()
    return os.ttyname(slave)

ROLES = {"sockets": start_sockets, "serial": start_serial}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ROLES:
        sys.exit("usage: native_peer.py sockets|serial")
    print(ROLES[sys.argv[1]](), flush=True)
    sys.stdin.read()  # ends when the wrapper closes our input

#!/usr/bin/env python3
"""A stand-in terminal on a pseudo-terminal for the serial line tests.

Prints the slave's path once ready; the Wine prefix links COM5 to it. It
reads what the test writes on the master side, one command a line:
  say <text>       writes the text back
  blob <n>         writes n bytes "b"
  later <ms> <t>   writes the text after ms milliseconds
  settings         writes the slave's line settings and "\\n"
  count <n>        reads n raw bytes, then writes "got <n>\\n"
  deaf             reads nothing from then on
Ends when its standard input closes.
"""
import os
import sys
import termios
import threading
import time

master, slave = os.openpty()
slave_path = os.ttyname(slave)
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


def serve():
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


threading.Thread(target=serve, daemon=True).start()
print(slave_path, flush=True)
sys.stdin.read()

#!/usr/bin/env python3
"""The recording terminal of the outcome soak under Wine, and its checker.

  outcome_peer.py serve <key> <record file>
      Listens on 127.0.0.1:9002 for the requests of outcome_soak_host.exe and
      answers each as its plan says, on a connection of its own to port 9005,
      signed with the key: "@", MD5(body + key) in upper-case hex, the body
      {"ref":"<ref>","status":"APPROVED"}. Writes one JSON line per answer it
      delivered (the connection taken and the answer written) to the record.
      Prints "ready" once it listens; ends when its standard input closes.

  outcome_peer.py check <host output> <record file> <log directory>
      Holds the host's sales against the record and the library's log:
        another sale's reply   a sale got a reply naming another reference
        lost                   the log shows a sale's own answer received, yet
                               no sale got it and no late take holds it
        outcome                the outcome is 1 (replied) exactly when a reply came
      Prints the counts; exits 1 when any is not 0.
"""
import glob
import hashlib
import json
import re
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
TIMEOUT_MS = 700  # the host's time-out for every sale (outcome_soak_host.c)


def signed(body, key):
    return "@" + hashlib.md5((body + key).encode()).hexdigest().upper() + body


class Terminal:
    def __init__(self, key, record):
        self.key = key
        self.record = open(record, "a", buffering=1)
        self.lock = threading.Lock()

    def deliver(self, ref, plan, body, retry_until=None):
        """Connects back to the host's listener and writes the answer; with
        retry_until, retries a refused connection until then."""
        while True:
            try:
                with socket.create_connection((HOST, 9005), timeout=5) as s:
                    s.sendall(signed(body, self.key).encode())
                with self.lock:
                    self.record.write(json.dumps({"ref": ref, "plan": plan, "at": time.time()}) + "\n")
                return
            except OSError:
                if retry_until is None or time.monotonic() > retry_until:
                    return
                time.sleep(0.02)

    def answer(self, ref, plan):
        body = json.dumps({"ref": ref, "status": "APPROVED"}, separators=(",", ":"))
        if plan == "in_time":
            time.sleep(0.02)
            self.deliver(ref, plan, body)
        elif plan == "race":
            self.deliver(ref, plan, body)
        elif plan == "cancel":
            time.sleep(0.1)
            self.deliver(ref, plan, body)
        elif plan == "late_retry":
            time.sleep(TIMEOUT_MS / 1000 + 0.2)
            self.deliver(ref, plan, body, retry_until=time.monotonic() + 2.5)

    def take(self, conn):
        data = b""
        with conn:
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
        text = data.decode(errors="replace")
        brace = text.find("{")
        try:
            request = json.loads(text[brace:])
        except ValueError:
            return
        self.answer(request.get("ref", ""), request.get("plan", ""))

    def serve(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((HOST, 9002))
        listener.listen(64)

        def loop():
            while True:
                conn, _ = listener.accept()
                threading.Thread(target=self.take, args=(conn,), daemon=True).start()

        threading.Thread(target=loop, daemon=True).start()
        print("ready", flush=True)
        sys.stdin.read()


REF = re.compile(r'"ref":"([^"]*)"')


def check(output, record, log_directory):
    sales, late_refs = [], set()
    for line in open(output, errors="replace"):
        line = line.rstrip("\r\n")
        if line.startswith("sale "):
            words = line.split(" ", 4)
            sales.append((words[1], words[2], words[3], words[4] if len(words) > 4 else ""))
        elif line.startswith("late "):
            late_refs.update(REF.findall(line))
    received = set()
    for path in glob.glob(log_directory + "/*"):
        for line in open(path, errors="replace"):
            if "Received data: " in line:
                received.update(REF.findall(line.split("Received data: ", 1)[1]))
    delivered = sum(1 for _ in open(record))
    # Answers that reached some sale: one that reached the wrong sale counts
    # as another sale's reply, not again as lost.
    reached = {found for _, _, _, reply in sales for found in REF.findall(reply)}
    wrong = lost = mismatched = 0
    for ref, plan, outcome, reply in sales:
        replied = REF.findall(reply)
        if replied and replied != [ref]:
            wrong += 1
            print("another sale's reply: %s (%s) got %s" % (ref, plan, reply))
        if not reply and ref in received and ref not in late_refs and ref not in reached:
            lost += 1
            print("lost: %s (%s): its answer was received, the sale got none (outcome %s)" % (ref, plan, outcome))
        if (outcome == "1") != bool(reply):
            mismatched += 1
            print("outcome: %s (%s) is %s with reply '%s'" % (ref, plan, outcome, reply))
    outcomes = {}
    for _, _, outcome, _ in sales:
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print("outcomes: " + ", ".join("%s: %d" % pair for pair in sorted(outcomes.items())))
    print("%d sales, %d answers delivered, %d late taken: %d another sale's reply, %d lost, %d outcomes wrong"
          % (len(sales), delivered, len(late_refs), wrong, lost, mismatched))
    return 1 if wrong or lost or mismatched or not sales else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        Terminal(sys.argv[2], sys.argv[3]).serve()
    elif len(sys.argv) == 5 and sys.argv[1] == "check":
        sys.exit(check(*sys.argv[2:]))
    else:
        sys.exit(__doc__)

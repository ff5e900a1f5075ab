"""Fixtures: the built library, the terminal simulator, and a small recording
terminal for byte-exact checks. The suite runs in a private network namespace
(see CMakeLists.txt), so ports 9002 and 9005 on loopback are its own."""

import hashlib
import os
import socket
import subprocess
import threading
import time

import pytest

KEY = "py-test-key"
TERMINAL_PORT = 9002
REPLY_PORT = 9005


def sign(body, key=KEY):
    """The signed form of a reply body: "@", MD5(body + key) in upper-case hex, body."""
    raw = body.encode("latin-1") if isinstance(body, str) else body
    return b"@" + hashlib.md5(raw + key.encode("latin-1")).hexdigest().upper().encode() + raw


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("QOR_POS_SDK_LIBRARY"):
        skip = pytest.mark.skip(reason="QOR_POS_SDK_LIBRARY is not set (run through CTest)")
        for item in items:
            item.add_marker(skip)


class Simulator:
    """qor-terminal-simulator in a child process, its output collected."""

    def __init__(self, path, args):
        self.lines = []
        self._ready = threading.Event()
        self._new_line = threading.Condition()
        self.process = subprocess.Popen([path] + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(20):
            self.stop()
            raise RuntimeError("the simulator did not start:\n" + self.output())

    def _read(self):
        for line in self.process.stdout:
            with self._new_line:
                self.lines.append(line.rstrip("\n"))
                self._new_line.notify_all()
            if "listening on" in line:
                self._ready.set()

    def output(self):
        return "\n".join(self.lines)

    def count(self, text):
        """How many lines so far contain text."""
        with self._new_line:
            return sum(text in line for line in self.lines)

    def wait_for(self, text, count=1, timeout=20):
        """True once count lines contain text, False after timeout seconds."""
        with self._new_line:
            return self._new_line.wait_for(lambda: sum(text in line for line in self.lines) >= count,
                                           timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(10)


@pytest.fixture
def simulator():
    """Starts the simulator with extra options: simulator("--mode", "...")."""
    path = os.environ.get("QOR_TERMINAL_SIMULATOR")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the terminal simulator is not built")
    started = []

    def start(*args, listen="127.0.0.1", key=KEY):
        sim = Simulator(path, ["--listen", listen, "--key", key] + list(args))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


class RecordingTerminal:
    """Accepts one request connection on port 9002, keeps the bytes, and
    answers by connecting to port 9005 of the sender with reply(frame)
    (no answer when that is None)."""

    def __init__(self, reply):
        self.frame = None
        self._reply = reply
        self._listener = socket.create_server(("127.0.0.1", TERMINAL_PORT), reuse_port=False)
        self._listener.settimeout(20)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            connection, peer = self._listener.accept()
        except OSError:
            return
        finally:
            # One request per terminal: the port is free for the next one.
            self._listener.close()
        with connection:
            chunks = []
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                chunks.append(chunk)
        self.frame = b"".join(chunks)
        answer = self._reply(self.frame)
        if answer is None:
            return
        # The library listens from the send on; retry briefly all the same.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((peer[0], REPLY_PORT), timeout=5) as back:
                    back.sendall(answer)
                return
            except OSError:
                time.sleep(0.05)

    def close(self):
        # shutdown wakes an accept that is still waiting.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(20)


@pytest.fixture
def recording_terminal():
    terminals = []

    def start(reply):
        terminal = RecordingTerminal(reply)
        terminals.append(terminal)
        return terminal

    yield start
    for terminal in terminals:
        terminal.close()

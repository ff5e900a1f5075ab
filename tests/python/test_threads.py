"""Transactions beside other threads of the host: another thread's failing
calls, a second thread's transactions, a bare send() while one is in flight.
Each transaction's outcome is the terminal's, read on the thread that waited."""

import json
import threading
import time

import pytest

from qor_pos_sdk import (TRANSACTION_IN_FLIGHT_ERROR, IpConnection, QorPosError, QorPosTimeout,
                         UsbConnection)

from conftest import KEY

# The simulator declines amounts above 100000.
AMOUNTS = {"APPROVED": 1250, "DECLINED": 250000}


class FailingCalls:
    """A thread that makes one failing call after the other until the block
    ends. What it reads of its own errors is not checked: a transaction's
    outcome recorded after its failure is the newer one it may read."""

    def __init__(self, call):
        self._call = call
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.failures = 0
        self.unexpected = []

    def _run(self):
        while not self._stop.is_set():
            try:
                self._call()
            except QorPosError:
                self.failures += 1
            except Exception as error:  # reported by the test
                self.unexpected.append(error)
                return
            else:
                self.unexpected.append("the failing call succeeded")
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stop.set()
        self._thread.join(20)
        assert not self._thread.is_alive()
        return False


# Calls the library refuses (-10001, -10002, -10001), checking them before
# anything else even while a request is in flight: none of them sends.
FAILING_CALLS = ["update_key('')", "bad log directory", "invalid send"]


def failing_call(name, connection, tmp_path):
    if name == "update_key('')":
        return lambda: connection.update_key("")
    if name == "bad log directory":
        not_a_directory = tmp_path / "a-file"
        not_a_directory.write_text("not a directory")
        return lambda: connection.set_log_directory(not_a_directory)
    return lambda: connection.send("", 1000)


@pytest.mark.parametrize("failing", FAILING_CALLS)
def test_replies_stay_replies_while_another_thread_fails(simulator, tmp_path, failing):
    simulator()
    with IpConnection("127.0.0.1", KEY) as terminal:
        with FailingCalls(failing_call(failing, terminal, tmp_path)) as other:
            for number in range(30):
                status = "APPROVED" if number % 3 else "DECLINED"
                request = json.dumps({"type": "sale", "amount": AMOUNTS[status], "number": number})
                reply = json.loads(terminal.transact(request, 10000))
                assert (reply["status"], reply["request"]) == (status, request)
    assert other.unexpected == []
    assert other.failures > 0


@pytest.mark.parametrize("failing", FAILING_CALLS)
def test_time_outs_stay_time_outs_while_another_thread_fails(simulator, tmp_path, failing):
    simulator("--mode", "never")
    with IpConnection("127.0.0.1", KEY) as terminal:
        with FailingCalls(failing_call(failing, terminal, tmp_path)) as other:
            for number in range(6):
                started = time.monotonic()
                with pytest.raises(QorPosTimeout):
                    terminal.transact(json.dumps({"type": "sale", "number": number}), 300)
                assert 0.25 < time.monotonic() - started < 10
    assert other.unexpected == []
    assert other.failures > 0


def test_two_threads_transacting_take_turns_and_each_gets_its_own_replies(simulator):
    # The short delay keeps each transaction in flight while the other
    # thread's transact() comes.
    simulator("--delay-ms", "20")
    count = 15
    echoed = {0: [], 1: []}
    errors = []
    both_ready = threading.Barrier(2)
    with IpConnection("127.0.0.1", KEY) as terminal:

        def transactions(thread):
            both_ready.wait(10)
            try:
                for number in range(count):
                    request = json.dumps({"thread": thread, "number": number})
                    echoed[thread].append((request, json.loads(terminal.transact(request, 10000))["request"]))
            except Exception as error:  # what this thread saw
                errors.append((thread, error))

        threads = [threading.Thread(target=transactions, args=(thread,)) for thread in echoed]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    for pairs in echoed.values():
        assert len(pairs) == count
        assert all(request == reply for request, reply in pairs)


@pytest.mark.parametrize("sender", ["ip", "usb"], ids=["on the same IpConnection", "on a UsbConnection"])
def test_a_bare_send_during_another_threads_transaction_raises_in_flight(simulator, sender):
    terminal = simulator("--delay-ms", "2000")
    first = json.dumps({"type": "sale", "amount": 1250, "first": True})
    second = json.dumps({"type": "sale", "amount": 1250, "second": True})
    with IpConnection("127.0.0.1", KEY) as ip, UsbConnection(KEY) as usb:
        outcome = {}

        def transact():
            try:
                outcome["reply"] = ip.transact(first, 20000)
            except Exception as error:  # what the waiting thread saw
                outcome["error"] = error

        waiter = threading.Thread(target=transact)
        waiter.start()
        # The request is with the terminal, whose answer comes 2 s later.
        assert terminal.wait_for("received from"), terminal.output()
        started = time.monotonic()
        with pytest.raises(QorPosError) as caught:
            (ip if sender == "ip" else usb).send(second, 10000)
        assert time.monotonic() - started < 1.5, "the refused send blocked"
        assert (caught.value.code, caught.value.message) == (
            TRANSACTION_IN_FLIGHT_ERROR, "A transaction is already in flight")
        waiter.join(20)
        assert not waiter.is_alive()
        # The transaction in flight got its own reply; nothing else was sent.
        assert "error" not in outcome, outcome
        assert json.loads(outcome["reply"])["request"] == first
        assert terminal.count("received from") == 1, terminal.output()
        assert json.loads(ip.transact(second, 10000))["request"] == second

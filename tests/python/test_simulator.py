"""Transactions through the binding against qor-terminal-simulator on loopback."""

import json
import threading
import time

import pytest

from qor_pos_sdk import IpConnection, QorPosCancelled, QorPosError, QorPosTimeout

from conftest import KEY


@pytest.mark.parametrize("address", ["127.0.0.1", "0:0:0:0:0:0:0:1"], ids=["IPv4", "IPv6"])
def test_transactions_echo_the_request(simulator, address):
    simulator(listen=address)
    with IpConnection(address, KEY) as terminal:
        # Several in a row: each outcome clears the busy state for the next.
        for number in range(3):
            request = json.dumps({"type": "sale", "amount": 1250, "note": "café crème %d" % number},
                                 ensure_ascii=False)
            reply = json.loads(terminal.transact(request, 10000))
            assert reply["signature"] == "valid"
            assert reply["request"] == request


@pytest.mark.parametrize("mode, check", [
    ("ok", lambda reply: reply == "OK"),
    ("ttm-connected", lambda reply: reply == "TTM:CONNECTED"),
    ("xml", lambda reply: reply.startswith("<?xml") and reply.endswith(">")),
    ("chunked", lambda reply: len(reply) > 3072 and json.loads(reply)["request"].startswith("{")),
])
def test_replies_of_each_kind_arrive_as_str(simulator, mode, check):
    simulator("--mode", mode)
    with IpConnection("127.0.0.1", KEY) as terminal:
        reply = terminal.transact('{"type":"sale","amount":1250}', 10000)
        assert isinstance(reply, str) and check(reply), reply[:200]


@pytest.mark.parametrize("options, connection_key", [
    (("--mode", "wrong-signature"), KEY),
    ((), "a-different-key"),
], ids=["wrong signature", "keys differ"])
def test_a_reply_with_a_bad_signature_raises_code_8(simulator, options, connection_key):
    simulator(*options)
    with IpConnection("127.0.0.1", connection_key) as terminal:
        with pytest.raises(QorPosError) as caught:
            terminal.transact('{"type":"sale"}', 10000)
        assert (caught.value.code, caught.value.message) == (8, "Invalid hash.")


@pytest.mark.parametrize("mode", ["never", "close-without-data", "silent"])
def test_no_reply_within_the_time_out_raises_timeout(simulator, mode):
    simulator("--mode", mode)
    with IpConnection("127.0.0.1", KEY) as terminal:
        started = time.monotonic()
        with pytest.raises(QorPosTimeout):
            terminal.transact('{"type":"sale"}', 700)
        assert 0.6 < time.monotonic() - started < 10


def test_cancel_ends_a_wait_on_a_silent_terminal(simulator):
    simulator("--mode", "silent")
    with IpConnection("127.0.0.1", KEY) as terminal:
        outcome = {}
        terminal.send('{"type":"sale"}', 60000)

        def wait():
            started = time.monotonic()
            try:
                terminal.wait()
            except Exception as error:  # what the waiting thread saw
                outcome["error"] = error
            outcome["seconds"] = time.monotonic() - started

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.5)  # the simulator has connected and stays silent
        terminal.cancel()
        waiter.join(20)
        assert not waiter.is_alive()
        assert isinstance(outcome.get("error"), QorPosCancelled)
        assert outcome["seconds"] < 10

"""An IpConnection beside a UsbConnection: the IP transaction gets the IP
terminal's reply, a key update on either leaves its key, a cancel ends it. No USB
adapter exists here; the USB connector only has to exist."""

import contextlib
import json
import threading
import time

import pytest

from qor_pos_sdk import IpConnection, QorPosCancelled, QorPosError, UsbConnection

from conftest import KEY


@pytest.mark.parametrize("usb_first", [True, False], ids=["USB first", "USB second"])
def test_an_ip_transaction_gets_the_ip_terminals_reply(simulator, usb_first):
    simulator()
    with contextlib.ExitStack() as connections:
        if usb_first:
            connections.enter_context(UsbConnection(KEY))
        ip = connections.enter_context(IpConnection("127.0.0.1", KEY))
        if not usb_first:
            connections.enter_context(UsbConnection(KEY))
        for number in range(2):
            request = json.dumps({"via": "ip", "number": number})
            reply = json.loads(ip.transact(request, 10000))
            assert (reply["status"], reply["request"]) == ("APPROVED", request)


@pytest.mark.parametrize("updated", ["ip", "usb"])
def test_update_key_on_either_connection_leaves_the_ip_key(simulator, updated):
    # With both connections the USB one is the library's active connector:
    # a key update with nothing in flight is its own, the IP terminal keeps
    # its key.
    simulator()
    with IpConnection("127.0.0.1", KEY) as ip, UsbConnection(KEY) as usb:
        (ip if updated == "ip" else usb).update_key("the USB terminal's key")
        assert json.loads(ip.transact('{"type":"sale"}', 10000))["signature"] == "valid"


@pytest.mark.parametrize("cancelled_on", ["ip", "usb"])
def test_cancel_ends_an_ip_wait(simulator, cancelled_on):
    simulator("--mode", "silent")
    with IpConnection("127.0.0.1", KEY) as ip, UsbConnection(KEY) as usb:
        outcome = {}
        ip.send('{"type":"sale"}', 60000)

        def wait():
            try:
                ip.wait()
            except Exception as error:  # what the waiting thread saw
                outcome["error"] = error

        waiter = threading.Thread(target=wait)
        started = time.monotonic()
        waiter.start()
        time.sleep(0.5)  # the simulator has connected and stays silent
        (ip if cancelled_on == "ip" else usb).cancel()
        waiter.join(20)
        assert not waiter.is_alive()
        assert isinstance(outcome.get("error"), QorPosCancelled)
        assert time.monotonic() - started < 10

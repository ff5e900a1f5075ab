"""Failures found while sending reach Python as QorPosError from send()."""

import glob
import time

import pytest

from qor_pos_sdk import IpConnection, QorPosError, UsbConnection

from conftest import KEY


@pytest.mark.parametrize("address, code, message", [
    ("127.0.0.1", 4, "Connection error. Target device cannot be reached. [connect() = -1]"),
    ("0:0:0:0:0:0:0:1", 4, "Connection error. Target device cannot be reached. [connect() = -1]"),
    ("192.168.001.010", 4, "Connection error. Please check your IP address again. [inet_pton() = 0]"),
    ("::1", 7, "Invalid IP address: ::1"),
    ("terminal.local", 7, "Invalid IP address: terminal.local"),
])
def test_send_raises_the_connector_error(address, code, message):
    # Nothing listens on port 9002 in this network namespace.
    with IpConnection(address, KEY) as connection:
        started = time.monotonic()
        with pytest.raises(QorPosError) as caught:
            connection.send('{"type":"sale"}', 1000)
        assert (caught.value.code, caught.value.message) == (code, message)
        assert time.monotonic() - started < 15
        # Nothing is in flight after a failed send.
        with pytest.raises(RuntimeError):
            connection.wait()


def test_usb_send_without_an_adapter_raises_no_device_found():
    if glob.glob("/dev/ttyUSB*") or glob.glob("/dev/ttyACM*"):
        pytest.skip("a USB serial adapter is plugged into this machine")
    with UsbConnection(KEY) as connection:
        with pytest.raises(QorPosError) as caught:
            connection.send('{"type":"sale"}', 1000)
        assert (caught.value.code, caught.value.message) == (9, "No USB device found.")

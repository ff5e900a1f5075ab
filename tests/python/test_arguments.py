"""Texts the library refuses, and the exception that carries its code and message."""

import pytest

from qor_pos_sdk import IpConnection, QorPosError, UsbConnection

from conftest import KEY

INVALID = -10001


@pytest.mark.parametrize("make, message", [
    (lambda: IpConnection("127.0.0.1", ""), "Key must be a valid value"),
    (lambda: IpConnection("127.0.0.1", "k\u20acy"), "Key must be a valid value"),
    (lambda: IpConnection("", KEY), "IP address must be a valid value"),
    (lambda: IpConnection("127.0.0.\u0131", KEY), "IP address must be a valid value"),
    (lambda: UsbConnection(""), "Key must be a valid value"),
    (lambda: UsbConnection("\U0001F511"), "Key must be a valid value"),
], ids=["empty key", "key above U+00FF", "empty address", "address above U+00FF",
        "usb empty key", "usb key above U+FFFF"])
def test_init_refuses_with_code_and_message(make, message):
    with pytest.raises(QorPosError) as caught:
        make()
    assert (caught.value.code, caught.value.message) == (INVALID, message)
    assert str(caught.value) == "%s (error %d)" % (message, INVALID)


@pytest.mark.parametrize("call, message", [
    (lambda c: c.send("", 1000), "The data or timeout has invalid value"),
    (lambda c: c.send("{}", 0), "The data or timeout has invalid value"),
    (lambda c: c.send("{}", -5), "The data or timeout has invalid value"),
    (lambda c: c.send('{"amount":"10\u20ac"}', 1000), "The data or timeout has invalid value"),
    (lambda c: c.update_key(""), "Key must be a valid value"),
    (lambda c: c.update_key("\u0100"), "Key must be a valid value"),
    (lambda c: c.update_address(""), "IP address must be a valid value"),
    (lambda c: c.update_address("\u0660.0.0.1"), "IP address must be a valid value"),
], ids=["empty request", "zero time-out", "negative time-out", "request above U+00FF",
        "empty key", "key U+0100", "empty address", "address above U+00FF"])
def test_calls_refuse_with_code_and_message(call, message):
    with IpConnection("127.0.0.1", KEY) as connection:
        with pytest.raises(QorPosError) as caught:
            call(connection)
        assert (caught.value.code, caught.value.message) == (INVALID, message)


@pytest.mark.parametrize("call, error", [
    (lambda c: c.send(b"{}", 1000), TypeError),
    (lambda c: c.send("{}", 1.5), TypeError),
    (lambda c: c.send("{}", True), TypeError),
    (lambda c: c.send("{}", 2**31), ValueError),
    (lambda c: c.send("a\0b", 1000), ValueError),
    (lambda c: c.update_key(None), TypeError),
])
def test_python_side_checks_stop_bad_arguments_before_the_library(call, error):
    with IpConnection("127.0.0.1", KEY) as connection:
        with pytest.raises(error):
            call(connection)


def test_log_directory_refusals(tmp_path):
    ordinary_file = tmp_path / "a-file"
    ordinary_file.write_text("not a directory")
    with IpConnection("127.0.0.1", KEY) as connection:
        for path in (ordinary_file, ""):
            with pytest.raises(QorPosError) as caught:
                connection.set_log_directory(path)
            assert (caught.value.code, caught.value.message) == (-10002, "Invalid log directory path")

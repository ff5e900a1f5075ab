"""Byte-exact exchanges with a recording terminal: what the binding's str
becomes on the wire, and which replies come back as which str."""

import socket
import threading
import time

import pytest

from qor_pos_sdk import IpConnection, Outcome, QorPosCancelled, QorPosError, QorPosTimeout

from conftest import KEY, REPLY_PORT, TERMINAL_PORT, sign


def test_latin1_request_and_reply_round_trip_byte_for_byte(recording_terminal):
    request = '{"customer":"Zoë Ångström","amount":1250}'
    body = '{"status":"APPROVED","text":"Merci, à bientôt ÿ"}'
    terminal = recording_terminal(lambda frame: sign(body))
    with IpConnection("127.0.0.1", KEY) as connection:
        assert connection.transact(request, 10000) == body
    # One byte per character, signed over the request's bytes and the key's.
    assert terminal.frame == sign(request)


@pytest.mark.parametrize("answer, expected", [
    (lambda: sign('{"a":1}') + b"\r\n", '{"a":1}'),
    (lambda: b"  \t" + sign('{"a":"x y"}') + b" \n", '{"a":"x y"}'),
    (lambda: b"OK\r\n", "OK"),
    (lambda: b"TTM:CONNECTED", "TTM:CONNECTED"),
    (lambda: b"<?xml version=\"1.0\"?><r>{}</r>\n", '<?xml version="1.0"?><r>{}</r>'),
    (lambda: sign('{"long":"' + "x" * 10000 + '"}'), '{"long":"' + "x" * 10000 + '"}'),
], ids=["crlf", "blanks", "OK", "TTM:CONNECTED", "xml", "longer than 3072 bytes"])
def test_replies_reach_python_checked_and_trimmed(recording_terminal, answer, expected):
    recording_terminal(lambda frame: answer())
    with IpConnection("127.0.0.1", KEY) as connection:
        assert connection.transact('{"type":"status"}', 10000) == expected


@pytest.mark.parametrize("answer", [
    lambda: sign('{"a":1}', key="another-key"),
    lambda: sign('{"a":1}').lower(),
    lambda: b"@{" + b'"unsigned":true}',
], ids=["other key", "lower-case hash", "no hash"])
def test_a_reply_failing_its_check_raises_invalid_hash(recording_terminal, answer):
    recording_terminal(lambda frame: answer())
    with IpConnection("127.0.0.1", KEY) as connection:
        with pytest.raises(QorPosError) as caught:
            connection.transact('{"type":"sale"}', 10000)
        assert (caught.value.code, caught.value.message) == (8, "Invalid hash.")


def test_no_reply_times_out_and_the_next_transaction_runs(recording_terminal):
    recording_terminal(lambda frame: None)
    with IpConnection("127.0.0.1", KEY) as connection:
        started = time.monotonic()
        with pytest.raises(QorPosTimeout) as caught:
            connection.transact('{"type":"sale"}', 500)
        elapsed = time.monotonic() - started
        assert 0.4 < elapsed < 10
        assert caught.value.code == 0 and isinstance(caught.value, TimeoutError)
        recording_terminal(lambda frame: sign('{"again":true}'))
        assert connection.transact('{"type":"sale"}', 10000) == '{"again":true}'


def test_cancel_from_another_thread_ends_the_wait(recording_terminal):
    recording_terminal(lambda frame: None)
    with IpConnection("127.0.0.1", KEY) as connection:
        connection.send('{"type":"sale"}', 60000)
        canceller = threading.Timer(0.3, connection.cancel)
        started = time.monotonic()
        canceller.start()
        try:
            with pytest.raises(QorPosCancelled):
                connection.wait()
        finally:
            canceller.join()
        assert time.monotonic() - started < 10
        recording_terminal(lambda frame: sign('{"after":"cancel"}'))
        assert connection.transact('{"type":"sale"}', 10000) == '{"after":"cancel"}'


def test_update_key_signs_and_checks_with_the_new_key(recording_terminal):
    terminal = recording_terminal(lambda frame: sign('{"k":2}', key="second-key"))
    with IpConnection("127.0.0.1", KEY) as connection:
        connection.update_key("second-key")
        assert connection.transact('{"type":"sale"}', 10000) == '{"k":2}'
    assert terminal.frame == sign('{"type":"sale"}', key="second-key")


def test_log_directory_receives_the_exchange(recording_terminal, tmp_path):
    log_dir = tmp_path / "logs" / "till-é"
    recording_terminal(lambda frame: sign('{"logged":true}'))
    with IpConnection("127.0.0.1", KEY) as connection:
        connection.set_log_directory(log_dir)
        connection.transact('{"type":"sale"}', 10000)
        connection.remove_log_directory()
    files = list(log_dir.glob("QOR-POS-LOG-*H.txt"))
    assert len(files) == 1
    lines = files[0].read_text(encoding="latin-1").splitlines()
    texts = [line.split(": ", 1)[1] for line in lines]
    assert texts == [
        "=" * 40,
        "Connecting to 127.0.0.1",
        "Write data: " + sign('{"type":"sale"}').decode("latin-1"),
        "Waiting data from IP: 127.0.0.1 (timeout: 10000 ms).",
        "Received data: " + sign('{"logged":true}').decode("latin-1"),
    ]


def _log_holds(log_dir, text, timeout=20):
    """True once a log file in log_dir has a line containing text."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for path in log_dir.glob("QOR-POS-LOG-*H.txt"):
            if text in path.read_text(encoding="latin-1"):
                return True
        time.sleep(0.01)
    return False


def test_a_reply_begun_before_a_cancel_that_fails_its_check_raises_invalid_hash(tmp_path):
    # The reply's first half is taken, then the cancel comes, then the rest:
    # the reply stands as error 8, which the wait raises (not a cancel).
    rest = threading.Event()
    listener = socket.create_server(("127.0.0.1", TERMINAL_PORT))
    listener.settimeout(20)

    def terminal():
        with listener:
            request, peer = listener.accept()
        with request:
            while request.recv(4096):
                pass
        with socket.create_connection((peer[0], REPLY_PORT), timeout=5) as back:
            back.sendall(b"@" + b"0" * 32 + b'{"status":')
            rest.wait(20)
            back.sendall(b'"APPROVED"}')

    serving = threading.Thread(target=terminal, daemon=True)
    serving.start()
    with IpConnection("127.0.0.1", KEY) as connection:
        connection.set_log_directory(tmp_path)
        connection.send('{"type":"sale"}', 10000)
        cancelling = threading.Thread(target=connection.cancel)

        def cancel_once_data_came():
            if _log_holds(tmp_path, "Received data: "):
                cancelling.start()
                _log_holds(tmp_path, "Cancel waiting POS terminal...")
            rest.set()

        helper = threading.Thread(target=cancel_once_data_came)
        helper.start()
        try:
            with pytest.raises(QorPosError) as caught:
                connection.wait()
        finally:
            helper.join(30)
            if cancelling.ident is not None:
                cancelling.join(30)
            serving.join(30)
        assert (caught.value.code, caught.value.message) == (8, "Invalid hash.")
        assert not isinstance(caught.value, QorPosCancelled)
        assert connection.last_outcome == Outcome.REJECTED

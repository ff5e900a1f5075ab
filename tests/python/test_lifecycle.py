"""Connection objects against the library's one-connector-per-kind state."""

import pytest

from qor_pos_sdk import IpConnection, QorPosError, load_library

from conftest import KEY


def send_error(connection, request="{}"):
    with pytest.raises(QorPosError) as caught:
        connection.send(request, 1000)
    return caught.value.code, caught.value.message


def test_with_block_releases_the_connector():
    with IpConnection("1.2.3", KEY) as connection:
        assert not connection.closed
        # The connector exists: the address is refused only when sending.
        assert send_error(connection) == (7, "Invalid IP address: 1.2.3")
    assert connection.closed
    with pytest.raises(ValueError):
        connection.send("{}", 1000)
    # The library holds no IP connector any more.
    library = load_library()
    assert library.QOR_SendDataByIp("{}", 1000) == -1
    assert library.QOR_GetErrorMessage() == "The PosIpConnector object is NULL"
    connection.close()  # idempotent


def test_a_newer_connection_replaces_the_older_one():
    first = IpConnection("1.2.3", KEY)
    second = IpConnection("1.2.4", KEY)
    assert first.closed and not second.closed
    with pytest.raises(ValueError):
        first.send("{}", 1000)
    first.close()  # a stale object must not release the newer connector
    assert send_error(second) == (7, "Invalid IP address: 1.2.4")
    second.close()


def test_a_failed_init_leaves_no_connection():
    first = IpConnection("1.2.3", KEY)
    with pytest.raises(QorPosError):
        IpConnection("1.2.3", "")
    # The library released the old connector before it refused the key.
    assert first.closed
    library = load_library()
    assert library.QOR_SendDataByIp("{}", 1000) == -1
    assert library.QOR_GetErrorCode() == -10004


def test_update_address_is_used_by_the_next_send():
    with IpConnection("1.2.3", KEY) as connection:
        connection.update_address("9.9.9")
        assert connection.address == "9.9.9"
        assert send_error(connection) == (7, "Invalid IP address: 9.9.9")


def test_wait_without_a_request_in_flight():
    with IpConnection("127.0.0.1", KEY) as connection:
        with pytest.raises(RuntimeError):
            connection.wait()

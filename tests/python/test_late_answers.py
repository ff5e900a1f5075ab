"""Sale references, late answers and outcomes through the binding, against
qor-terminal-simulator on loopback."""

import json
import threading

import pytest

from qor_pos_sdk import (INVALID_VALUE_ERROR, IpConnection, Outcome, QorPosError,
                         QorPosTimeout)

from conftest import KEY


def sale(reference, amount=1250):
    return json.dumps({"type": "sale", "amount": amount, "reference": reference})


def test_a_late_answer_is_kept_for_late_replies_and_not_taken_for_the_next_sale(simulator):
    # Every answer comes 1.5 s after its request: the first sale times out
    # before its approval, which then reaches the reply port while the second
    # sale waits, at least 300 ms before the second sale's own approval.
    simulator("--mode", "late", "--late-ms", "1500", "--connect-retries", "20")
    with IpConnection("127.0.0.1", KEY) as till:
        assert till.late_replies() == []
        with pytest.raises(QorPosTimeout):
            till.transact(sale("S-1"), 300, reference="S-1")
        assert till.last_outcome == Outcome.UNKNOWN
        reply = json.loads(till.transact(sale("S-2"), 10000, reference="S-2"))
        assert (reply["reference"], reply["status"]) == ("S-2", "APPROVED")
        assert till.last_outcome == Outcome.REPLIED
        late = [json.loads(text) for text in till.late_replies()]
        assert [(answer["reference"], answer["status"]) for answer in late] == [("S-1", "APPROVED")]
        # Each is handed over once.
        assert till.late_replies() == []


def test_a_sale_without_a_reference_takes_the_first_verified_reply(simulator):
    # The same terminal, no reference named: the second sale's wait takes the
    # first sale's approval as its reply, as it always did.
    simulator("--mode", "late", "--late-ms", "1500", "--connect-retries", "20")
    with IpConnection("127.0.0.1", KEY) as till:
        with pytest.raises(QorPosTimeout):
            till.transact(sale("S-1"), 300)
        reply = json.loads(till.transact(sale("S-2"), 10000))
        assert reply["reference"] == "S-1"
        assert till.late_replies() == []


@pytest.mark.parametrize("mode, timeout_ms, address, raised, outcome", [
    ("normal", 10000, "127.0.0.1", None, Outcome.REPLIED),
    ("never", 300, "127.0.0.1", QorPosTimeout, Outcome.UNKNOWN),
    ("wrong-signature", 10000, "127.0.0.1", QorPosError, Outcome.REJECTED),
    # Nothing listens on port 9002 of this address: the connect is refused
    # before the request's first byte.
    ("normal", 10000, "127.0.0.2", QorPosError, Outcome.NOT_SENT),
], ids=["replied", "unknown after a time-out", "rejected", "not sent"])
def test_each_ending_of_a_sale_has_its_outcome(simulator, mode, timeout_ms, address, raised, outcome):
    simulator("--mode", mode)
    with IpConnection(address, KEY) as till:
        if raised is None:
            assert json.loads(till.transact(sale("S-9"), timeout_ms, reference="S-9"))["reference"] == "S-9"
        else:
            with pytest.raises(raised):
                till.transact(sale("S-9"), timeout_ms, reference="S-9")
        assert till.last_outcome is outcome


def test_an_outcome_is_in_flight_between_send_and_wait(simulator):
    simulator("--delay-ms", "200")
    with IpConnection("127.0.0.1", KEY) as till:
        till.send(sale("S-3"), 10000, reference="S-3")
        assert till.last_outcome == Outcome.IN_FLIGHT
        assert json.loads(till.wait())["reference"] == "S-3"
        assert till.last_outcome == Outcome.REPLIED


def test_a_refused_reference_or_request_names_none_for_the_next_sale(simulator):
    simulator()
    with IpConnection("127.0.0.1", KEY) as till:
        with pytest.raises(QorPosError) as caught:
            till.transact(sale("S-4"), 10000, reference="")
        assert (caught.value.code, caught.value.message) == (
            INVALID_VALUE_ERROR, "The reply reference must be a valid value")
        # A request the library refuses does not leave "S-5" named either...
        with pytest.raises(QorPosError) as caught:
            till.transact(sale("S-5") + "\u20ac", 10000, reference="S-5")
        assert caught.value.code == INVALID_VALUE_ERROR
        # ...so this sale, which names none, takes its reply without "S-5".
        assert json.loads(till.transact(sale("S-6"), 10000))["reference"] == "S-6"
        with pytest.raises(TypeError):
            till.transact(sale("S-7"), 10000, reference=7)


def test_the_refusing_thread_reads_not_sent_while_the_sale_stays_in_flight(simulator):
    simulator("--delay-ms", "300")
    with IpConnection("127.0.0.1", KEY) as till:
        till.send(sale("S-8"), 10000, reference="S-8")
        seen = {}

        def refused_send():
            with pytest.raises(QorPosError):
                till.send(sale("S-other"), 10000)
            seen["outcome"] = till.last_outcome

        other = threading.Thread(target=refused_send)
        other.start()
        other.join(20)
        assert seen["outcome"] == Outcome.NOT_SENT
        assert till.last_outcome == Outcome.IN_FLIGHT
        assert json.loads(till.wait())["reference"] == "S-8"

"""kolvex-cli request --all, set-address and set-baud against the simulated bus."""
import json

import pytest

from scan_support import (EDC, FAST, FRAMES, KAMSTRUP, cli, is_request, long_frame, meter_serving,
                          telegram)

ABB = FRAMES / "abb_f95.hex"
THREE = [KAMSTRUP, EDC, ABB]


def decoded_records(frame):
    r = cli("decode", "--json", str(frame))
    return [rec["raw"] for rec in json.loads(r.stdout)["records"]]


def run_json(device, *args):
    r = cli("--port", device, "--json", *args)
    return r.returncode, json.loads(r.stdout), r.stderr


def test_all_telegrams_read_as_one_reading(bus):
    b = bus((3, "12345678", THREE), (4, "11111111", EDC))
    status, doc, _ = run_json(b.device, "--address", "3", "request", "--all")
    assert status == 0
    (result,) = doc["results"]
    assert result["result"] == 0 and result["telegrams"] == 3 and len(result["data"]) == 3
    reading = result["decoded"]
    assert reading["telegrams"] == 3 and reading["a"] == 3
    assert reading["header"]["id"] == "12345678" and reading["header"]["manufacturer"] == "KAM"
    # Records of every telegram, in order; the end is the last one's.
    assert [rec["raw"] for rec in reading["records"]] == sum(map(decoded_records, THREE), [])
    assert reading["more_records_follow"] is False and reading["errors"] == []
    # A reset, then the frame-count bit set, cleared, set.
    asked = [f for f in b.frames_in() if f.split()[2] == "03"]
    assert asked == ["10 40 03 43 16", "10 7B 03 7E 16", "10 5B 03 5E 16", "10 7B 03 7E 16"]

    # Twice in a row gives the same reading: the reset starts the meter again.
    status, again, _ = run_json(b.device, "--address", "3", "request", "--all")
    assert again["results"][0]["decoded"] == reading

    # A meter of one telegram is one reading of one telegram.
    status, doc, _ = run_json(b.device, "--address", "4", "request", "--all")
    assert status == 0 and doc["results"][0]["telegrams"] == 1


def test_all_telegrams_by_secondary_identity_and_as_text(bus):
    b = bus((3, "12345678", THREE), (4, "11111111", EDC))
    status, doc, _ = run_json(b.device, "--secondary", "12345678", "request", "--all")
    assert status == 0
    select, request = doc["results"]
    assert select["result"] == 0 and request["telegrams"] == 3
    # No reset at 253: it would end the selection.
    assert not [f for f in b.frames_in() if f.startswith("10 40 FD")]

    r = cli("--port", b.device, "--address", "3", "request", "--all")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "request    0  telegrams=3"
    assert lines[2].startswith("  id 12345678  manufacturer KAM")
    assert sum(line.startswith("  storage tariff") for line in lines) == 1
    assert "more records follow" not in r.stdout


def test_all_telegrams_from_a_silent_address_fail(bus):
    b = bus((3, "12345678", THREE))
    r = cli("--port", b.device, "--address", "7", "--repeat", "0", "request", "--all")
    assert r.returncode == 1
    assert r.stdout.startswith("request    3  telegrams=0  failed=Normalize")


def test_set_address_moves_the_meter_and_reads_back(bus):
    b = bus((3, "12345678", KAMSTRUP), (4, "11111111", EDC))
    status, doc, _ = run_json(b.device, "set-address", "3", "9")
    assert status == 0 and doc["results"][0] == {"command": "set-address", "result": 0,
                                                 "address": "9"}
    assert "68 06 06 68 53 03 51 01 7A 09 2B 16" in b.frames_in()
    status, doc, _ = run_json(b.device, *FAST, "--to", "10", "scan")
    assert [m["address"] for m in doc["meters"]] == [4, 9]

    # Nobody at 5: no acknowledgement, nothing else sent.
    r = cli("--port", b.device, "--repeat", "0", "set-address", "5", "6")
    assert r.returncode == 1 and "no acknowledgement (SendData result 5)" in r.stderr
    # Onto an address in use: the read-back finds two meters answering.
    r = cli("--port", b.device, "--repeat", "0", "set-address", "9", "4")
    assert r.returncode == 1 and "another meter answering too" in r.stderr


def test_set_baud_switches_meter_and_port(bus):
    b = bus((3, "12345678", KAMSTRUP))
    r = cli("--port", b.device, "--address", "3", "set-baud", "9600", "request")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "set-baud   0  baud=9600"
    assert lines[1].startswith("request    0  C=08  A=03")  # the commands after it at 9600
    # The meter hears 9600 only now.
    assert cli("--port", b.device, "--address", "3", "--repeat", "0", "request").returncode == 1
    r = cli("--port", b.device, "--address", "3", "--baud", "9600", "--repeat", "0", "request")
    assert r.returncode == 0

    r = cli("--port", b.device, "--address", "8", "--repeat", "0", "set-baud", "2400")
    assert r.returncode == 1 and "the switch to 2400 Bd: no acknowledgement" in r.stderr


def test_usage_errors_of_the_meter_services():
    for args in (["set-address", "3"], ["set-address", "3", "251"], ["set-address", "x", "1"],
                 ["set-baud", "1000"], ["set-baud", "0"], ["--all", "normalize"],
                 ["--max-telegrams", "0", "request", "--all"],
                 ["--max-telegrams", "1001", "request", "--all"]):
        r = cli("--port", "/dev/null", *args)
        assert r.returncode == 2, (args, r.stderr)


T1 = telegram("12345678", 1, more=True)
T2 = telegram("12345678", 2)
BUSY = long_frame(0x08, 3, 0x70, b"\x08")  # application error 8, too busy


def endless(k):
    """Every telegram says more records follow."""
    return telegram("12345678", k & 0xFF, more=True)


@pytest.mark.parametrize("replies, args, telegrams, error", [
    # A missed toggle: telegram 1 again is asked for once more, and not merged.
    ([T1, T1, T2], [], 2, None),
    # A refused telegram is kept beside the reading, not in it.
    ([T1, telegram("87654321", 2)], [], 1,
     "telegram 2 carries identification 87654321, not telegram 1's 12345678"),
    ([T1, BUSY], [], 1, "telegram 2 is an application error (CI 70, code 8), no data"),
    ([BUSY], [], 0, "telegram 1 is an application error (CI 70, code 8), no data"),
    ([T1], [], 1, "the meter sent telegram 1 4 times: it does not follow the frame-count bit"),
    (endless, ["--max-telegrams", "3"], 3,
     "3 telegrams read and the meter says more records follow: the limit (--max-telegrams) "
     "was reached"),
    (endless, [], 64,
     "64 telegrams read and the meter says more records follow: the limit (--max-telegrams) "
     "was reached"),
])
def test_all_telegrams_of_a_hostile_meter(scripted, replies, args, telegrams, error):
    line = scripted(meter_serving(replies))
    status, doc, stderr = run_json(line.device, "--address", "3", "request", "--all", *args)
    (result,) = doc["results"]
    assert result["telegrams"] == telegrams
    if error is None:
        assert status == 0 and doc["ok"] is True and result["result"] == 0
        assert result["data"] == [T1[7:-2].hex().upper(), T2[7:-2].hex().upper()]
        assert len(result["decoded"]["records"]) == 2
        assert sum(map(is_request, line.frames)) == 3
    else:
        assert status == 1 and doc["ok"] is False and result["result"] == -1
        assert result["error"] == error and error in stderr
        assert len(result["data"]) == telegrams
        if "telegram " in error and "times" not in error:
            assert result["refused"] == replies[-1][7:-2].hex().upper()


@pytest.mark.parametrize("replies, error", [
    # A meter that ignores the mask, or one still selected from before.
    ([telegram("06855817", 1)], "the reply came from identification 06855817 KAM version 8 "
                                "medium 04, not the selected 12345678"),
    ([telegram("12345678", 1, ci=0x78)], "(CI 78) carries no identification to show it is the "
                                         "selected 12345678"),
    ([BUSY], "an application error (CI 70, code 8), no data"),
])
def test_a_read_by_identity_is_the_selected_meter_or_fails(scripted, replies, error):
    line = scripted(meter_serving(replies))
    for command in (["request"], ["request", "--all"]):
        status, doc, stderr = run_json(line.device, "--secondary", "12345678", *command)
        select, request = doc["results"]
        assert select["result"] == 0
        assert status == 1 and request["result"] == -1 and error in request["error"], command
        assert error in stderr


def meters_at(readings):
    """Meters at primary addresses (address: the reply to a request, None: an E5 only) that
    acknowledge whatever is sent to them and never change their address."""
    def answer(frame):
        address = frame[2] if frame[0] == 0x10 else frame[5]
        if address not in readings:
            return None
        return readings[address] if is_request(frame) and readings[address] else b"\xE5"

    return answer


@pytest.mark.parametrize("readings, error, change_sent", [
    # 11111111 acknowledges the change but keeps 5; 22222222 at 12 answers the read-back.
    ({5: telegram("11111111", 1, address=5), 12: telegram("22222222", 1, address=12)},
     "the reply at address 12 came from identification 22222222, not from the meter asked "
     "(11111111)", True),
    # Without an identity to compare, 12 must be free before anything is changed.
    ({5: telegram("11111111", 1, address=5, ci=0x78), 12: None},
     "address 12 is in use (a link reset there was answered)", False),
])
def test_set_address_is_not_confirmed_by_another_meter(scripted, readings, error, change_sent):
    line = scripted(meters_at(readings))
    status, doc, stderr = run_json(line.device, "--repeat", "0", "set-address", "5", "12")
    assert status == 1 and doc["ok"] is False
    assert doc["results"][0]["result"] == -1 and error in doc["results"][0]["error"]
    assert error in stderr
    change = long_frame(0x53, 5, 0x51, b"\x01\x7A\x0C")
    assert (change in line.frames) == change_sent

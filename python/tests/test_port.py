"""Serial lines: text queries, reads, framed requests, errors, threads and closing."""

from __future__ import annotations

import threading

import pytest

import rkcom
from peers import PtyInstrument


@pytest.mark.parametrize("request_, answer", [
    (b"ID?\r", b"RKSIM,1.0"),
    (b"MEAS 1\r", b"MEAS 1"),           # echoed
    (b"LONG?\r", b"L" * 300),           # close to the largest message a poll takes
    ("ID?\r", b"RKSIM,1.0"),            # text is sent as Latin-1
])
def test_query_on_the_simulator(text_sim, request_, answer):
    with rkcom.open(text_sim, "115200,N,8,1") as port:
        assert port.query(request_) == answer


def test_a_message_longer_than_a_poll_takes_is_a_protocol_error(peer):
    with rkcom.open(peer.path, timeout=30) as port:
        peer.send(b"x" * 400 + b"\r")
        with pytest.raises(rkcom.ProtocolError):
            port.read_until(b"\r")
    # The longest that fits: 319 bytes and the terminator.
    with PtyInstrument() as p, rkcom.open(p.path, timeout=30) as port:
        assert port.query(b"y" * 319 + b"\r") == b"y" * 319


def test_query_on_our_own_peer_and_what_it_received(peer):
    with rkcom.open(peer.path, "9600,E,8,2") as port:
        assert port.query(b"ID?\r") == b"PEER,2.0"
        assert port.query(b"A\r", strip=False) == b"A\r"
    assert peer.received == [b"ID?", b"A"]


def test_read_until_keeps_the_terminator_and_takes_one_message_at_a_time(peer):
    with rkcom.open(peer.path) as port:
        port.write(b"one\rtwo\r")
        assert port.read_until(b"\r") == b"one\r"
        assert port.read_until(0x0D) == b"two\r"


def test_read_until_with_a_size_takes_messages_of_any_length(peer):
    with rkcom.open(peer.path, timeout=10) as port:
        peer.send(b"z" * 500 + b"\rab")
        assert port.read_until(b"\r", size=1000) == b"z" * 500 + b"\r"
        assert port.read_until(b"\r", size=1) == b"a"
        with pytest.raises(rkcom.Timeout) as e:
            port.read_until(b"\r", size=10, timeout=0.5)
        assert e.value.partial == b"b"


def test_another_terminator():
    with PtyInstrument(terminator=b"\n") as p, rkcom.open(p.path) as port:
        assert port.query(b"hello\n", terminator=b"\n") == b"hello"


def test_read_counts_bytes_and_a_short_read_keeps_what_came(peer):
    with rkcom.open(peer.path) as port:
        peer.send(b"abcdefgh")
        assert port.read(5, timeout=10) == b"abcde"
        with pytest.raises(rkcom.Timeout) as e:
            port.read(6, timeout=1.0)
        assert e.value.partial == b"fgh"
        assert e.value.code == 1083


@pytest.mark.parametrize("which", ["text_sim", "peer"])
def test_silence_is_a_timeout_with_the_library_code(request, which):
    dev = request.getfixturevalue(which)
    name = dev if isinstance(dev, str) else dev.path
    with rkcom.open(name, timeout=0.3) as port:
        with pytest.raises(rkcom.Timeout) as e:
            port.query(b"HUSH\r")
        assert e.value.code == 1083 and e.value.port == name
        assert "0x0d" in str(e.value)
        # The port goes on working after a time-out.
        assert port.query(b"again\r", timeout=10) == b"again"


def test_framed_request_echoes_and_reports_its_blocks(framed_sim):
    seen = []
    with rkcom.open(framed_sim, protocol="framed", timeout=10) as port:
        assert port.request(b"hello") == b"hello"
        big = bytes(range(256)) * 20
        assert port.request(big, progress=lambda block, blocks: seen.append((block, blocks))) == big
    assert seen, "no progress for a request of several blocks"
    assert seen[-1][0] == seen[-1][1] > 1
    assert [b for b, _ in seen] == sorted(b for b, _ in seen)


@pytest.mark.parametrize("call", [
    lambda p: p.query(b"x\r"),
    lambda p: p.write(b"x"),
    lambda p: p.read_until(b"\r"),
    lambda p: p.read(1),
])
def test_text_calls_on_a_framed_port(framed_sim, call):
    with rkcom.open(framed_sim, protocol="framed") as port:
        with pytest.raises(rkcom.Error, match="text protocol"):
            call(port)


def test_framed_request_cancelled_by_its_progress(framed_sim):
    with rkcom.open(framed_sim, protocol="framed", timeout=10) as port:
        with pytest.raises(rkcom.Error):
            port.request(bytes(5000), progress=lambda block, blocks: False)


@pytest.mark.parametrize("args, max_answer, timeout, kind, code", [
    (("--reply", "none"), 65536, 1, rkcom.Timeout, 1083),
    (("--reply", "seeded:3000"), 100, 30, rkcom.ProtocolError, 1087),
])
def test_framed_request_failures_carry_the_last_error(args, max_answer, timeout, kind, code):
    with rkcom.rksim(*args, personality="framed") as name, \
            rkcom.open(name, protocol="framed", timeout=timeout) as port:
        with pytest.raises(kind) as e:
            port.request(b"ask", max_answer=max_answer)
        # A request whose own wait ran out may find the last error still at 0.
        assert e.value.code in ((0, code) if kind is rkcom.Timeout else (code,))


@pytest.mark.parametrize("settings", ["12345,N,8,1", "9600,M,8,1", "9600,N,6,1", "9600,N,8,3", "fast", ""])
def test_settings_the_line_cannot_run_with_are_refused(peer, settings):
    with pytest.raises(rkcom.SettingsRefused) as e:
        rkcom.open(peer.path, settings)
    assert e.value.code == 87


@pytest.mark.parametrize("text, parsed", [
    ("9600", "9600,N,8,1"),
    ("19200,e,7,2", "19200,E,7,2"),
    ("600,O,8,1.5", "600,O,8,1.5"),
])
def test_settings_text(text, parsed):
    assert str(rkcom.LineSettings.parse(text)) == parsed


@pytest.mark.parametrize("name, kind, field, value", [
    ("COM3", "serial", "com", 3),
    ("\\\\.\\com12", "serial", "com", 12),
    ("/dev/ttyUSB0", "serial", "device", "/dev/ttyUSB0"),
    ("rfc2217://host:2000", "serial", "device", "rfc2217://host:2000"),
    ("ftdi:2", "ftdi", "index", 2),
    ("ftdi:FT12AB", "ftdi", "serial", "FT12AB"),
    ("usb:4711", "usb", "index", 4711),
    ("http://127.0.0.5/measure", "http", "obj", "/measure"),
    ("http://meter", "http", "obj", "/"),
    ("modem:5551234", "modem", "device", "5551234"),
    ("can:5", "can", "index", 5),
    ("can:arbiter", "can", "index", -1),
])
def test_port_names(name, kind, field, value):
    t = rkcom.parse_name(name)
    assert (t.kind, getattr(t, field)) == (kind, value)


@pytest.mark.parametrize("name", ["COM0", "COM257", "usb:x", "http:///x", "http://a,b/", "http://h:81/",
                                  "can:300", "modem:", "ftdi:", "nothing", ""])
def test_names_that_name_no_port(name):
    with pytest.raises(ValueError):
        rkcom.parse_name(name)


def test_one_port_from_several_threads(text_sim):
    errors = []
    with rkcom.open(text_sim, timeout=10) as port:
        def worker(i):
            try:
                for j in range(25):
                    msg = b"worker %d query %d" % (i, j)
                    got = port.query(msg + b"\r")
                    if got != msg:
                        errors.append((msg, got))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    assert errors == []


def test_close_is_final_and_idempotent(text_sim):
    port = rkcom.open(text_sim)
    assert not port.closed
    port.close()
    port.close()
    assert port.closed
    with pytest.raises(rkcom.Error):
        port.query(b"ID?\r")
    # The line is free again for the next open.
    with rkcom.open(text_sim) as again:
        assert again.query(b"ID?\r") == b"RKSIM,1.0"


def test_two_device_paths_at_once(text_sim, peer):
    with rkcom.open(text_sim) as a, rkcom.open(peer.path) as b:
        assert a.query(b"ID?\r") == b"RKSIM,1.0"
        assert b.query(b"ID?\r") == b"PEER,2.0"


def test_the_simulator_context_stops_it():
    with rkcom.sim.Simulator(["--personality", "text"]) as sim:
        assert sim.ready.startswith("/dev/")
        assert sim.proc.poll() is None
    assert sim.proc.poll() is not None


@pytest.mark.parametrize("call", [
    lambda p: p.request(b"x"),          # a text port takes queries
    lambda p: p.put(b"x"),              # puts are for IP and USB instruments
    lambda p: p.read_until(b"\r\n"),    # a terminator is one byte
    lambda p: p.read_until(b"\xff"),    # ff would match the poll's fill byte
])
def test_calls_a_text_line_does_not_take(peer, call):
    with rkcom.open(peer.path) as port:
        with pytest.raises((rkcom.Error, ValueError)):
            call(port)


@pytest.mark.parametrize("name", ["/dev/rkcom-no-such-line", "COM199"])
def test_a_device_that_is_not_there(name):
    with pytest.raises(rkcom.DeviceNotFound) as e:
        rkcom.open(name)
    assert e.value.code in (2, 3) and e.value.port == name


def test_a_device_another_port_holds(peer):
    with rkcom.open(peer.path):
        with pytest.raises(rkcom.PortInUse) as e:
            rkcom.open(peer.path)
        assert e.value.code == 32
    # Free again once the first port closed.
    with rkcom.open(peer.path) as port:
        assert port.query(b"ID?\r") == b"PEER,2.0"


PERMISSION_PROBE = """
import sys, rkcom
try:
    rkcom.open(sys.argv[1])
except rkcom.Error as e:
    print(type(e).__name__, e.code)
"""


def test_a_device_this_process_may_not_open(peer):
    import os
    import shutil
    import subprocess
    import sys
    os.chmod(peer.path, 0)
    cmd = [sys.executable, "-c", PERMISSION_PROBE, peer.path]
    if os.geteuid() == 0:
        # Root opens anything: without the capabilities that override file modes it cannot.
        if not shutil.which("setpriv"):
            pytest.skip("setpriv (util-linux) missing")
        drop = "-dac_override,-dac_read_search"
        cmd = ["setpriv", "--bounding-set=" + drop, "--inh-caps=" + drop] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["PermissionDenied", "5"], out.stderr

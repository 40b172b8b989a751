"""IP and USB instruments, puts, the file sender and the device listing."""

from __future__ import annotations

import os
import shutil
import subprocess
import time

import pytest

import rkcom
from conftest import HTTP_ADDRESS, can_bind_80


def wait_for(pred, seconds=30.0):
    """pred() once it holds, polling; False when it still does not after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


# ---- IP instruments ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def http_sim():
    if not can_bind_80(HTTP_ADDRESS):
        pytest.skip("the IP instrument needs port 80 of a loopback address (root or CAP_NET_BIND_SERVICE)")
    with rkcom.rksim_http(HTTP_ADDRESS) as base:
        yield base


@pytest.mark.parametrize("obj, data, answer", [
    ("measure", b"MEAS?", b"+1.2345E+00\r\n"),
    ("echo", b"hello\0world", b"hello\0world"),
    ("size/3000", b"", bytes(b % 251 for b in range(3000))),
])
def test_ip_instrument_answers(http_sim, obj, data, answer):
    with rkcom.open(http_sim + obj, timeout=30) as port:
        got = port.request(data)
    if obj.startswith("size/"):
        assert len(got) == 3000  # the pattern is the instrument's; its length is ours
    else:
        assert got == answer


def test_ip_instrument_put_and_refusals(http_sim):
    with rkcom.open(http_sim + "upload", timeout=30) as port:
        assert port.put(bytes(range(256)) * 16) == 4096
        # Another object than the port's, for one call.
        assert port.request(b"again", obj="/echo") == b"again"
        with pytest.raises(rkcom.ProtocolError):
            port.put(b"x", obj="/no-such-object")
        with pytest.raises(rkcom.ProtocolError):
            port.request(b"x", obj="/no-such-object")
        with pytest.raises(rkcom.ProtocolError):
            port.request(b"", obj="/size/100", max_answer=10)


def test_ip_instrument_that_is_not_there():
    with pytest.raises(rkcom.DeviceNotFound) as e:
        rkcom.open("http://no-such-instrument.invalid/measure")
    assert e.value.code == 2


# ---- USB instruments --------------------------------------------------------------------

def test_usb_instruments_listed_asked_and_put():
    with rkcom.rksim_usb("4711", "815", answers={"ID?": "RKSIM-USB,1.0", "PUTdddd": ""}) as names:
        assert names == ["usb:4711", "usb:815"]
        listed = [d for d in rkcom.list_devices() if d.kind == "usb"]
        assert sorted(d.name for d in listed) == ["usb:4711", "usb:815"]
        with rkcom.open("usb:4711", timeout=30) as port:
            assert port.request(b"ID?") == b"RKSIM-USB,1.0"
            assert port.query(b"echoed") == b"echoed"
            assert port.put(b"dddd", obj="PUT") == 0
            with pytest.raises(rkcom.ProtocolError):
                port.put(b"other", obj="PUT")  # answered with data: refused
        with pytest.raises(rkcom.DeviceNotFound):
            rkcom.open("usb:999")


# ---- the file sender --------------------------------------------------------------------

@pytest.fixture
def payload(tmp_path):
    data = bytes((i * 7 + 3) % 256 for i in range(5000))
    path = tmp_path / "payload.bin"
    path.write_bytes(data)
    return path, data


def padded(data: bytes) -> bytes:
    """The file as XMODEM-1K hands it over: the last block filled with 1A."""
    rest = len(data) % 1024
    if not rest:
        return data
    return data + b"\x1a" * ((128 if rest < 128 else 1024) - rest)


def test_send_file_to_the_simulator_with_progress(tmp_path, payload):
    path, data = payload
    out = tmp_path / "received.bin"
    seen = []
    with rkcom.rksim("--xm-out", str(out), personality="xmodem") as name, rkcom.open(name) as port:
        port.send_file(path, progress=lambda done, size: seen.append((done, size)))
        assert wait_for(lambda: out.exists() and out.read_bytes() == padded(data))
    assert seen[-1] == (5000, 5000)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


@pytest.mark.skipif(not (shutil.which("rx") and shutil.which("socat")), reason="lrzsz or socat missing")
def test_send_file_to_lrzsz(tmp_path, payload):
    path, data = payload
    link = tmp_path / "line"
    # rx writes into its folder; a socket pair between socat and rx keeps its last
    # acknowledgement from being flushed away.
    peer = subprocess.Popen(["socat", "PTY,link=%s,raw,echo=0" % link, "EXEC:rx -c -b --delay-startup 1 got.bin"],
                            cwd=tmp_path, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(link.exists)
        with rkcom.open(str(link)) as port:
            port.send_file(path)
        peer.wait(30)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
    assert (tmp_path / "got.bin").read_bytes() == padded(data)


@pytest.mark.parametrize("args, kind, code", [
    (("--xm-can", "2"), rkcom.ProtocolError, -9998),
    (("--xm-nak", "1:9"), rkcom.ProtocolError, -9997),
])
def test_send_file_refused(payload, args, kind, code):
    path, _ = payload
    with rkcom.rksim(*args, personality="xmodem") as name, rkcom.open(name) as port:
        with pytest.raises(kind) as e:
            port.send_file(path)
        assert e.value.code == code
        # The port speaks its own protocol again afterwards.
        assert port.protocol == "text"


def test_send_file_without_a_receiver_is_a_timeout(payload, registry):
    path, _ = payload
    registry('[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"ymodemwait"=dword:000001f4\r\n')
    with rkcom.rksim("--xm-no-c", personality="xmodem") as name, rkcom.open(name) as port:
        with pytest.raises(rkcom.Timeout) as e:
            port.send_file(path)
        assert e.value.code == -9999


def test_send_file_that_is_not_there(peer, tmp_path):
    with rkcom.open(peer.path) as port:
        with pytest.raises(rkcom.DeviceNotFound):
            port.send_file(tmp_path / "missing.bin")


# ---- FTDI converters ------------------------------------------------------------------------

@pytest.fixture
def ftdi_tree(tmp_path, monkeypatch, peer):
    """One FTDI converter (serial FT1A2B3C) as the kernel's USB-serial driver shows it in
    sysfs, its device node a link to the peer's pseudo-terminal."""
    sys_root, dev = tmp_path / "sys", tmp_path / "dev"
    usb = sys_root / "devices/pci0000:00/usb1/1-1"
    port = usb / "1-1:1.0/ttyUSB0"
    (port / "tty/ttyUSB0").mkdir(parents=True)
    (sys_root / "class/tty").mkdir(parents=True)
    dev.mkdir()
    for name, text in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", "FT1A2B3C"),
                       ("product", "USB Serial Converter")):
        (usb / name).write_text(text + "\n")
    (usb / "1-1:1.0/bInterfaceNumber").write_text("00\n")
    (port / "latency_timer").write_text("16\n")
    os.symlink("../../../ttyUSB0", port / "tty/ttyUSB0/device")
    os.symlink(port / "tty/ttyUSB0", sys_root / "class/tty/ttyUSB0")
    os.symlink(peer.path, dev / "ttyUSB0")
    monkeypatch.setenv("RKCOM_FTDI_SYSFS", str(sys_root))
    monkeypatch.setenv("RKCOM_FTDI_DEV", str(dev))
    yield peer


@pytest.mark.parametrize("name", ["ftdi:FT1A2B3C", "ftdi:0"])
def test_ftdi_converter_listed_and_opened(ftdi_tree, name):
    listed = [d for d in rkcom.list_devices() if d.kind == "ftdi"]
    assert [(d.name, d.serial, d.description) for d in listed] == [("ftdi:0", "FT1A2B3C", "USB Serial Converter")]
    with rkcom.open(name) as port:
        assert port.query(b"ID?\r") == b"PEER,2.0"


def test_ftdi_converter_that_is_not_attached(ftdi_tree):
    with pytest.raises(rkcom.DeviceNotFound):
        rkcom.open("ftdi:NOSUCH")


# ---- modem calls --------------------------------------------------------------------------

def modem_registry(line: str) -> str:
    return ('[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rktapi]\r\n"Line"="%s"\r\n'
            '"GuardTime"=dword:000000c8\r\n"ConnectTimeOut"=dword:00004e20\r\n' % line)


def test_modem_call_answers_and_hangs_up(registry):
    with rkcom.rksim("--modem", "--guard", "200", answers={"ID?": "RKSIM,1.0"}) as line:
        registry(modem_registry(line))
        with rkcom.open("modem:5551234", timeout=10) as port:
            assert port.query(b"ID?\r") == b"RKSIM,1.0"
        # Hung up: the next call gets through again.
        with rkcom.open("modem:5551234", timeout=10) as port:
            assert port.query(b"again\r") == b"again"


def test_modem_call_that_does_not_connect(registry):
    with rkcom.rksim("--modem", "--guard", "200", "--dial-result", "busy") as line:
        registry(modem_registry(line))
        with pytest.raises(rkcom.Error) as e:
            rkcom.open("modem:5551234")
        assert "no connection" in str(e.value)


def test_modem_without_a_line():
    with pytest.raises(rkcom.DeviceNotFound):
        rkcom.open("modem:5551234")


# ---- CAN ----------------------------------------------------------------------------------

@pytest.fixture
def can_bus(registry):
    """A CAN client with id 5 on a free virtual bus that the registry names."""
    sim = rkcom.Simulator(["--find-free-bus", "--id", "5", "--object", "5:2000.0=preset"], program="rksim-can")
    try:
        word, _, port = sim.ready.partition(" ")
        assert word == "ready" and port.isdigit(), sim.ready
        registry('[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"CanBus"="virtual:%s"\r\n'
                 '"CanEnumTime"=dword:000005dc\r\n' % port)
        yield
    finally:
        sim.stop()


def test_can_client_reads_writes_and_answers_requests(can_bus):
    with rkcom.open("can:5", timeout=10) as port:
        assert port.can_get((0x1000, 0)) == b"RKS1"
        assert port.can_get("2000.0") == b"preset"
        port.can_put(b"written", (0x2000, 0))
        assert port.request(b"asked") == b"asked"   # a write of 2000.0, then its read
    with rkcom.open("can:arbiter") as arbiter:
        with pytest.raises(rkcom.Error):
            arbiter.request(b"x")


def test_can_client_that_is_not_on_the_bus(can_bus):
    with rkcom.open("can:9", timeout=0.5) as port:
        with pytest.raises(rkcom.Timeout) as e:
            port.can_get((0x1000, 0))
        assert e.value.code == -2


# ---- listing ------------------------------------------------------------------------------

def test_mapped_com_ports_are_listed_and_open(registry, peer):
    registry('[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n"COM7"="%s"\r\n' % peer.path)
    listed = [d for d in rkcom.list_devices() if d.kind == "serial" and d.name.startswith("COM")]
    assert [(d.name, d.description) for d in listed] == [("COM7", peer.path)]
    with rkcom.open("COM7") as port:
        assert port.query(b"ID?\r") == b"PEER,2.0"

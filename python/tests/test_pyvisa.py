"""The pyvisa backend: ResourceManager('@rkcom')."""

from __future__ import annotations

import pytest

pyvisa = pytest.importorskip("pyvisa")
from pyvisa import constants  # noqa: E402
from pyvisa.errors import VisaIOError  # noqa: E402

import rkcom  # noqa: E402
from peers import PtyInstrument  # noqa: E402


@pytest.fixture(scope="module")
def rm():
    manager = pyvisa.ResourceManager("@rkcom")
    yield manager
    manager.close()


def test_query_on_a_pty_instrument(rm, peer):
    inst = rm.open_resource("ASRL%s::INSTR" % peer.path, read_termination="\r", write_termination="\r",
                            timeout=10000)
    try:
        assert inst.query("ID?") == "PEER,2.0"
        assert peer.received == [b"ID?"]
    finally:
        inst.close()


@pytest.mark.parametrize("line_end, read_termination, write_termination, answer", [
    (b"\r", "\r", "\r", "PEER,2.0"),
    (b"\n", "\n", "\n", "PEER,2.0"),
    (b"\n", "\r\n", "\n", "PEER,2.0"),     # two characters: the poll waits for the last
])
def test_terminations(rm, line_end, read_termination, write_termination, answer):
    answers = {b"ID?": b"PEER,2.0" + (b"\r" if read_termination == "\r\n" else b"")}
    with PtyInstrument(answers, terminator=line_end) as p:
        inst = rm.open_resource("ASRL%s::INSTR" % p.path, read_termination=read_termination,
                                write_termination=write_termination, timeout=10000)
        try:
            assert inst.query("ID?") == answer
        finally:
            inst.close()


def test_chunks_smaller_than_the_answer(rm, text_sim):
    inst = rm.open_resource("ASRL%s::INSTR" % text_sim, read_termination="\r", write_termination="\r",
                            chunk_size=7, timeout=10000)
    try:
        assert inst.query("LONG?") == "L" * 300
        assert inst.query("ID?") == "RKSIM,1.0"
    finally:
        inst.close()


@pytest.mark.parametrize("end_input", [constants.SerialTermination.termination_char,
                                       constants.SerialTermination.none])
def test_read_bytes_without_read_termination(rm, peer, end_input):
    inst = rm.open_resource("ASRL%s::INSTR" % peer.path, timeout=10000, end_input=end_input)
    try:
        data = bytes(range(256)) * 2   # line feeds among the bytes, longer than a poll takes
        peer.send(data + b"tail")
        assert inst.read_bytes(len(data)) == data
        assert inst.read_bytes(4) == b"tail"
    finally:
        inst.close()


def test_read_raw_ends_at_the_termination_character_by_default(rm, peer):
    inst = rm.open_resource("ASRL%s::INSTR" % peer.path, timeout=10000)
    try:
        peer.send(b"first\nsecond\n")
        assert inst.read_raw() == b"first\n"
        assert inst.read_raw() == b"second\n"
    finally:
        inst.close()


def test_timeout_is_vi_error_tmo_and_the_resource_goes_on(rm, peer):
    inst = rm.open_resource("ASRL%s::INSTR" % peer.path, read_termination="\r", write_termination="\r",
                            timeout=300)
    try:
        assert inst.timeout == 300
        with pytest.raises(VisaIOError) as e:
            inst.query("HUSH")
        assert e.value.error_code == constants.StatusCode.error_timeout
        inst.timeout = 10000
        assert inst.query("again") == "again"
    finally:
        inst.close()


def test_line_settings_as_attributes(rm, peer):
    inst = rm.open_resource("ASRL%s::INSTR" % peer.path, read_termination="\r", write_termination="\r",
                            baud_rate=19200, stop_bits=constants.StopBits.two, timeout=10000)
    try:
        assert (inst.baud_rate, inst.stop_bits) == (19200, constants.StopBits.two)
        assert inst.query("ID?") == "PEER,2.0"
        with pytest.raises(VisaIOError) as e:
            inst.baud_rate = 12345
        assert e.value.error_code == constants.StatusCode.error_nonsupported_attribute_state
        assert inst.baud_rate == 19200
    finally:
        inst.close()


@pytest.mark.parametrize("resource, status", [
    ("ASRL/dev/pts/7::INTFC", constants.StatusCode.error_invalid_resource_name),
    ("GPIB0::12::INSTR", constants.StatusCode.error_invalid_resource_name),
    ("no such thing", constants.StatusCode.error_invalid_resource_name),
])
def test_resources_rkcom_does_not_serve(rm, resource, status):
    with pytest.raises(VisaIOError) as e:
        rm.open_resource(resource)
    assert e.value.error_code == status


@pytest.mark.parametrize("resource, name", [
    ("ASRL/dev/ttyUSB0::INSTR", "/dev/ttyUSB0"),
    ("ASRL3::INSTR", "COM3"),
    ("ASRLftdi:FT1A2B3C::INSTR", "ftdi:FT1A2B3C"),
    ("ASRLrfc2217://host:2000::INSTR", "rfc2217://host:2000"),
    ("USB0::0x1209::0x7232::4711::INSTR", "usb:4711"),
    ("USB::0x1209::0x7232::4711::RAW", "usb:4711"),
    ("TCPIP0::127.0.0.5::measure::INSTR", "http://127.0.0.5/measure"),
    ("TCPIP::127.0.0.5::size/100::INSTR", "http://127.0.0.5/size/100"),
    ("TCPIP::127.0.0.5::INSTR", "http://127.0.0.5/"),
])
def test_resource_names(resource, name):
    import pyvisa_rkcom
    from pyvisa import rname
    assert pyvisa_rkcom.port_name(rname.parse_resource_name(resource)) == name


def test_usb_instruments_listed_and_queried(rm):
    with rkcom.rksim_usb("4711", answers={"ID?": "RKSIM-USB,1.0"}):
        assert "USB0::0x1209::0x7232::4711::INSTR" in rm.list_resources()
        for resource in ("USB0::0x1209::0x7232::4711::INSTR", "USB::0x1209::0x7232::4711::RAW"):
            inst = rm.open_resource(resource, timeout=30000, write_termination="")
            try:
                assert inst.query("ID?") == "RKSIM-USB,1.0"
            finally:
                inst.close()
        with pytest.raises(VisaIOError) as e:
            rm.open_resource("USB0::0x1209::0x7232::999::INSTR")
        assert e.value.error_code == constants.StatusCode.error_resource_not_found


def test_ip_instrument_as_tcpip_resource(rm):
    from conftest import HTTP_ADDRESS, can_bind_80
    if not can_bind_80(HTTP_ADDRESS):
        pytest.skip("the IP instrument needs port 80 of a loopback address (root or CAP_NET_BIND_SERVICE)")
    with rkcom.rksim_http(HTTP_ADDRESS):
        inst = rm.open_resource("TCPIP0::%s::measure::INSTR" % HTTP_ADDRESS, read_termination="\r\n",
                                timeout=30000)
        try:
            assert inst.query("MEAS?") == "+1.2345E+00"
            with pytest.raises(VisaIOError) as e:
                inst.read()  # nothing asked since the last answer: nothing comes
            assert e.value.error_code == constants.StatusCode.error_timeout
        finally:
            inst.close()
        echo = rm.open_resource("TCPIP0::%s::echo::INSTR" % HTTP_ADDRESS, timeout=30000, chunk_size=5)
        try:
            echo.write_raw(b"0123456789abcdef")
            assert echo.read_raw() == b"0123456789abcdef"
        finally:
            echo.close()


def test_open_failures_as_visa_errors(rm, peer):
    with pytest.raises(VisaIOError) as e:
        rm.open_resource("ASRL/dev/rkcom-no-such-line::INSTR")
    assert e.value.error_code == constants.StatusCode.error_resource_not_found
    inst = rm.open_resource("ASRL%s::INSTR" % peer.path)
    try:
        with pytest.raises(VisaIOError) as e:
            rm.open_resource("ASRL%s::INSTR" % peer.path)
        assert e.value.error_code == constants.StatusCode.error_resource_busy
    finally:
        inst.close()

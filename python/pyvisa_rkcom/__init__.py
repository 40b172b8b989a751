"""pyvisa backend over rkcom: ``pyvisa.ResourceManager('@rkcom')``.

Resource names:

======================================  ==========================================
``ASRL/dev/ttyUSB0::INSTR``             a serial line by device path
``ASRL3::INSTR``                        COM3
``ASRLftdi:FT1A2B3C::INSTR``            an FTDI converter by serial number
``ASRLftdi:0::INSTR``                   ... or by index
``ASRLrfc2217://HOST:PORT::INSTR``      a serial line on another machine
``USB0::0x1209::0x7232::4711::INSTR``   the USB instrument with serial number 4711
``USB0::0x1209::0x7232::4711::RAW``     the same
``TCPIP0::127.0.0.5::measure::INSTR``   the IP instrument 127.0.0.5, object /measure
``TCPIP0::127.0.0.5::INSTR``            ... object / (the device name inst0)
======================================  ==========================================

Serial lines take the read termination (VI_ATTR_TERMCHAR with VI_ATTR_TERMCHAR_EN) as the
byte a poll waits for; a message ended that way holds at most 320 bytes, the library's
message size. Without a read termination a serial read still ends at VI_ATTR_TERMCHAR (line
feed unless set) while VI_ATTR_ASRL_END_IN is VI_ASRL_END_TERMCHAR, VISA's default, taking a
byte at a time; with ``end_input`` set to none it takes the bytes it asks for.
Time-outs of reads to a termination character go up to 65.535 s. An IP or USB instrument
takes each write as one request, sent when the next read asks for its answer.

Errors are pyvisa's VisaIOError with the closest VI_ERROR code: VI_ERROR_TMO for time-outs,
VI_ERROR_RSRC_NFOUND for a missing device, VI_ERROR_RSRC_BUSY for one in use,
VI_ERROR_NPERMISSION where the device may not be opened, VI_ERROR_INV_SETUP for settings the
line refuses (VI_ERROR_NSUP_ATTR_STATE when an attribute asks for them), VI_ERROR_IO for
protocol errors and other failures.
"""

from __future__ import annotations

import threading
from typing import Any, Dict, Iterable, List, Optional, Tuple

from pyvisa import constants, highlevel, rname
from pyvisa.constants import ResourceAttribute as A
from pyvisa.constants import StatusCode
from pyvisa.util import LibraryPath

import rkcom
from rkcom import _lib
from rkcom._settings import BAUD_CODES, LineSettings

__version__ = rkcom.__version__

#: Longest wait of a read to a termination character, in ms.
MAX_TERM_TIMEOUT_MS = 0xFFFF

_STOP = {constants.StopBits.one: "1", constants.StopBits.one_and_a_half: "1.5", constants.StopBits.two: "2"}
_PARITY = {constants.Parity.none: "N", constants.Parity.odd: "O", constants.Parity.even: "E"}


def status_of(e: BaseException, opening: bool = False) -> StatusCode:
    """The closest VISA status of an rkcom failure."""
    if isinstance(e, rkcom.Timeout):
        return StatusCode.error_timeout
    if isinstance(e, rkcom.DeviceNotFound):
        return StatusCode.error_resource_not_found
    if isinstance(e, rkcom.PortInUse):
        return StatusCode.error_resource_busy
    if isinstance(e, rkcom.PermissionDenied):
        return StatusCode.error_no_permission
    if isinstance(e, rkcom.SettingsRefused):
        return StatusCode.error_invalid_setup if opening else StatusCode.error_nonsupported_attribute_state
    if isinstance(e, ValueError):
        return StatusCode.error_invalid_resource_name if opening else StatusCode.error_invalid_parameter
    return StatusCode.error_io


def port_name(parsed) -> str:
    """The rkcom port name of a parsed resource name; ValueError when it names none."""
    itype = parsed.interface_type_const
    if itype == constants.InterfaceType.asrl and parsed.resource_class == "INSTR":
        board = parsed.board
        if board.isdigit():
            return "COM%d" % int(board)
        if board.lower().startswith(("ftdi:", "com", "rfc2217://", "socket://", "modem:")) or "/" in board:
            return board
        raise ValueError("ASRL%s names no serial line" % board)
    if itype == constants.InterfaceType.usb and parsed.resource_class in ("INSTR", "RAW"):
        return "usb:%s" % parsed.serial_number
    if itype == constants.InterfaceType.tcpip and parsed.resource_class == "INSTR":
        obj = parsed.lan_device_name
        if obj in ("", "inst0"):
            obj = ""
        return "http://%s/%s" % (parsed.host_address, obj.lstrip("/"))
    raise ValueError("%s: rkcom serves ASRL, USB and TCPIP INSTR resources" % parsed)


class Session:
    """One open resource: its rkcom port and its VISA attributes."""

    def __init__(self, resource_name: str, parsed):
        self.resource_name = resource_name
        self.parsed = parsed
        self.name = port_name(parsed)
        self.target = rkcom.parse_name(self.name)
        self.line = self.target.kind in ("serial", "ftdi", "modem")
        self.lock = threading.RLock()
        self.pending: Optional[bytes] = None  # a request's data, sent by the next read
        self.answer = b""                     # bytes read and not yet handed out
        itype = parsed.interface_type_const
        self.attrs: Dict[int, Any] = {
            A.timeout_value: 2000,
            A.termchar: 0x0A,
            A.termchar_enabled: constants.VI_FALSE,
            A.send_end_enabled: constants.VI_TRUE,
            A.suppress_end_enabled: constants.VI_FALSE,
            A.resource_name: resource_name,
            A.resource_class: parsed.resource_class,
            A.interface_type: itype,
            A.interface_number: int(getattr(parsed, "board", "0")) if str(getattr(parsed, "board", "0")).isdigit() else 0,
            A.resource_manufacturer_name: "rkcom",
            A.io_prot: constants.IOProtocol.normal,
        }
        if self.line:
            self.attrs.update({
                A.asrl_baud_rate: 9600,
                A.asrl_data_bits: 8,
                A.asrl_parity: constants.Parity.none,
                A.asrl_stop_bits: constants.StopBits.one,
                A.asrl_flow_control: constants.ControlFlow.none,
                A.asrl_end_in: constants.SerialTermination.termination_char,
                A.asrl_end_out: constants.SerialTermination.none,
            })
        self.port = rkcom.open(self.name, self._settings(self.attrs), timeout=self._timeout_s())

    # ---- attributes ----------------------------------------------------------------------

    @staticmethod
    def _settings(attrs: Dict[int, Any]) -> Optional[LineSettings]:
        if A.asrl_baud_rate not in attrs:
            return None
        stop = _STOP.get(attrs[A.asrl_stop_bits])
        parity = _PARITY.get(attrs[A.asrl_parity])
        if stop is None or parity is None:
            raise rkcom.SettingsRefused("the line takes parity none, odd or even and 1, 1.5 or 2 stop bits", 87)
        return LineSettings.parse("%d,%s,%d,%s" % (attrs[A.asrl_baud_rate], parity, attrs[A.asrl_data_bits], stop))

    def _timeout_s(self) -> float:
        ms = self.attrs[A.timeout_value]
        if ms is None or ms == constants.VI_TMO_INFINITE:
            return 3600.0 * 24
        return max(int(ms), 1) / 1000.0

    def get_attribute(self, attribute) -> Tuple[Any, StatusCode]:
        if attribute in self.attrs:
            return self.attrs[attribute], StatusCode.success
        return None, StatusCode.error_nonsupported_attribute

    def set_attribute(self, attribute, value) -> StatusCode:
        if attribute not in self.attrs:
            return StatusCode.error_nonsupported_attribute
        if attribute in (A.resource_name, A.resource_class, A.interface_type, A.interface_number,
                         A.resource_manufacturer_name):
            return StatusCode.error_attribute_read_only
        if attribute == A.asrl_flow_control and value != constants.ControlFlow.none:
            return StatusCode.error_nonsupported_attribute_state
        if attribute == A.asrl_baud_rate and int(value) not in BAUD_CODES:
            return StatusCode.error_nonsupported_attribute_state
        if attribute in (A.asrl_baud_rate, A.asrl_data_bits, A.asrl_parity, A.asrl_stop_bits):
            new = dict(self.attrs)
            new[attribute] = value
            try:
                settings = self._settings(new)
            except rkcom.Error as e:
                return status_of(e)
            if settings != self.port.settings:
                with self.lock:
                    try:
                        self.port.close()
                        self.port = rkcom.open(self.name, settings, timeout=self._timeout_s())
                    except rkcom.Error as e:
                        return status_of(e)
        self.attrs[attribute] = value
        if attribute == A.timeout_value:
            self.port.timeout = self._timeout_s()
        return StatusCode.success

    # ---- I/O -----------------------------------------------------------------------------

    def write(self, data: bytes) -> Tuple[int, StatusCode]:
        with self.lock:
            if not self.line:
                self.pending = (self.pending or b"") + bytes(data)
                return len(data), StatusCode.success
            for i in range(0, len(data), 0xFFFF):
                self.port.write(data[i:i + 0xFFFF])
            return len(data), StatusCode.success

    def read(self, count: int) -> Tuple[bytes, StatusCode]:
        with self.lock:
            if not self.answer:
                if self.line:
                    term = self.attrs[A.termchar]
                    if self.attrs[A.termchar_enabled]:
                        timeout = min(self._timeout_s(), MAX_TERM_TIMEOUT_MS / 1000.0)
                        self.answer = self.port.read_until(term, timeout=timeout)
                    elif self.attrs[A.asrl_end_in] == constants.SerialTermination.termination_char:
                        # A serial read ends at the termination character all the same (VISA's
                        # VI_ATTR_ASRL_END_IN), read a byte at a time: messages of any length.
                        out = self.port.read_until(term, timeout=self._timeout_s(), size=count)
                        if out.endswith(bytes([term])):
                            return out, StatusCode.success_termination_character_read
                        return out, StatusCode.success_max_count_read
                    else:
                        return self.port.read(count), StatusCode.success_max_count_read
                else:
                    if self.pending is None:
                        raise rkcom.Timeout("%s: nothing was asked, so no answer comes" % self.name, 0, self.name)
                    data, self.pending = self.pending, None
                    self.answer = self.port.request(data)
                    if not self.answer:
                        return b"", StatusCode.success
            out, self.answer = self.answer[:count], self.answer[count:]
            if self.answer:
                return out, StatusCode.success_max_count_read
            if self.line:
                return out, StatusCode.success_termination_character_read
            term = self.attrs[A.termchar]
            if self.attrs[A.termchar_enabled] and out.endswith(bytes([term])):
                return out, StatusCode.success_termination_character_read
            return out, StatusCode.success

    def clear(self) -> StatusCode:
        with self.lock:
            self.answer = b""
            self.pending = None
            if self.line:
                self.port.flush_input()
        return StatusCode.success

    def close(self) -> StatusCode:
        self.port.close()
        return StatusCode.success


class RkcomVisaLibrary(highlevel.VisaLibraryBase):
    """The rkcom backend: every link rkcom reaches, as VISA resources."""

    sessions: Dict[int, Any]

    @staticmethod
    def get_library_paths() -> Iterable[LibraryPath]:
        return (LibraryPath("rkcom"),)

    @staticmethod
    def get_debug_info() -> Dict[str, Any]:
        try:
            lib = str(_lib.load().path)
        except OSError as e:
            lib = "not loaded: %s" % e
        return {"Version": __version__, "Library": lib}

    def _init(self) -> None:
        path = str(self.library_path.path) if hasattr(self.library_path, "path") else str(self.library_path)
        if path and path != "rkcom" and not _lib._library:
            import os
            os.environ.setdefault(_lib.ENV_LIBRARY, path)
        _lib.load()  # OSError here tells pyvisa the backend cannot run
        self.sessions = {}
        self._next = 1000
        self._guard = threading.Lock()

    def _register(self, obj) -> int:
        with self._guard:
            self._next += 1
            self.sessions[self._next] = obj
            return self._next

    def _session(self, session) -> Optional[Session]:
        s = self.sessions.get(session)
        return s if isinstance(s, Session) else None

    def open_default_resource_manager(self):
        return self._register(self), self.handle_return_value(None, StatusCode.success)

    def open(self, session, resource_name: str, access_mode=constants.AccessModes.no_lock,
             open_timeout=constants.VI_TMO_IMMEDIATE):
        try:
            parsed = rname.parse_resource_name(resource_name)
        except rname.InvalidResourceName:
            return 0, self.handle_return_value(None, StatusCode.error_invalid_resource_name)
        try:
            sess = Session(resource_name, parsed)
        except (rkcom.Error, ValueError) as e:
            return 0, self.handle_return_value(None, status_of(e, opening=True))
        return self._register(sess), StatusCode.success

    def close(self, session) -> StatusCode:
        obj = self.sessions.pop(session, None)
        if obj is None:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        if obj is self:
            return self.handle_return_value(session, StatusCode.success)
        return self.handle_return_value(session, obj.close())

    def list_resources(self, session, query: str = "?*::INSTR") -> Tuple[str, ...]:
        found: List[str] = []
        vid, pid = rkcom.devices.usb_ids()
        for d in rkcom.list_devices():
            if d.kind == "serial":
                n = rkcom.parse_name(d.name).com
                found.append("ASRL%d::INSTR" % n if n else "ASRL%s::INSTR" % d.name)
            elif d.kind == "ftdi":
                found.append("ASRLftdi:%s::INSTR" % (d.serial or d.name[5:]))
            elif d.kind == "usb":
                found.append("USB0::0x%04X::0x%04X::%s::INSTR" % (vid, pid, d.serial))
        return rname.filter(found, query)

    def _io(self, session, fn, *args):
        s = self._session(session)
        if s is None:
            return None, self.handle_return_value(session, StatusCode.error_invalid_object)
        try:
            value, status = fn(s, *args)
        except (rkcom.Error, ValueError) as e:
            return None, self.handle_return_value(session, status_of(e))
        return value, self.handle_return_value(session, status)

    def read(self, session, count: int) -> Tuple[bytes, StatusCode]:
        data, status = self._io(session, Session.read, count)
        return data or b"", status

    def write(self, session, data: bytes) -> Tuple[int, StatusCode]:
        n, status = self._io(session, Session.write, data)
        return n or 0, status

    def buffer_read(self, session, count: int):
        return self.read(session, count)

    def buffer_write(self, session, data: bytes):
        return self.write(session, data)

    def get_attribute(self, session, attribute):
        s = self._session(session)
        if s is None:
            return None, self.handle_return_value(session, StatusCode.error_invalid_object)
        value, status = s.get_attribute(attribute)
        return value, self.handle_return_value(session, status)

    def set_attribute(self, session, attribute, attribute_state) -> StatusCode:
        s = self._session(session)
        if s is None:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        return self.handle_return_value(session, s.set_attribute(attribute, attribute_state))

    def clear(self, session) -> StatusCode:
        return self._io(session, lambda s: (None, s.clear()))[1]

    def flush(self, session, mask) -> StatusCode:
        s = self._session(session)
        if s is None:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        if mask & (constants.BufferOperation.discard_read_buffer | constants.BufferOperation.discard_read_buffer_no_io):
            s.answer = b""
            if s.line:
                s.port.flush_input()
        return self.handle_return_value(session, StatusCode.success)

    # No event is ever enabled: pyvisa switches them off as it closes a resource.
    def disable_event(self, session, event_type, mechanism) -> StatusCode:
        return self.handle_return_value(session, StatusCode.success)

    def discard_events(self, session, event_type, mechanism) -> StatusCode:
        return self.handle_return_value(session, StatusCode.success)


WRAPPER_CLASS = RkcomVisaLibrary

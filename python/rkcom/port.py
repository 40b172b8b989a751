"""Ports: one link to one instrument, opened by name.

Each port's window runs on a thread of its own that the library starts (RkCreateComWnd),
so a Python program needs no message loop: polls and synchronous requests block only
the calling thread (ctypes lets go of the interpreter lock meanwhile) until the answer is
in or the time-out has passed.
"""

from __future__ import annotations

import ctypes
import os
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional, Tuple, Union

from . import _lib, _naming
from ._settings import LineSettings
from .errors import (CSM_NO_TX_DATA, CSM_RX_OVERFLOW, CSM_TIMEOUT, DeviceNotFound, Error,
                     ProtocolError, Timeout, error_for_open)

# Transport type codes of the settings record.
RKPHYS_SERIAL, RKPHYS_CAN, RKPHYS_TAPI, RKPHYS_CANARB, RKPHYS_FTDI, RKPHYS_INET, RKPHYS_JUSB = (
    2, 4, 8, 16, 32, 64, 128)

_WM_CLOSE = 0x0010
_CSM_EXITCOMM = 1024 + 51

# What one poll hands over: a message of up to 320 bytes, its terminator and a zero.
_POLL_ROOM = 322
_MAX_MESSAGE = 320
_MAX_POLL_MS = 0xFFFF

Bytes = Union[bytes, bytearray, memoryview]
#: Progress of a framed block reception or a file send: (done, total) in blocks or bytes.
Progress = Callable[[int, int], Optional[bool]]


@dataclass(frozen=True)
class Target:
    """A parsed port name: ``kind`` is serial, ftdi, http, usb, modem or can."""

    kind: str
    name: str
    com: int = 0            # serial: COM number (0: ``device`` gets one)
    device: str = ""        # serial: device path or remote line; http: host; modem: number
    index: int = -1         # ftdi: index; usb: serial number; can: client id (-1 arbiter)
    serial: str = ""        # ftdi: serial number to find
    obj: str = "/"          # http: object


def parse_name(name: str) -> Target:
    """The link a port name names; ValueError for a malformed one.

    ``COM3`` or a device path (``/dev/ttyUSB0``; ``rfc2217://HOST:PORT`` and
    ``socket://HOST:PORT`` lines on other machines) are serial lines; ``ftdi:SERIAL`` or
    ``ftdi:INDEX`` an FTDI converter; ``http://HOST/OBJECT`` an IP instrument;
    ``usb:SERIAL`` a USB instrument (``usb:0`` the first); ``modem:NUMBER`` a call on the
    modem line of the registry; ``can:CLIENTID`` or ``can:arbiter`` the CAN bus."""
    if not isinstance(name, str) or not name:
        raise ValueError("a port name is a non-empty string")
    low = name.lower()
    n = _naming.com_number(name)
    if n:
        return Target("serial", name, com=n)
    if low.startswith("http://"):
        rest = name[7:]
        host, slash, obj = rest.partition("/")
        if not host:
            raise ValueError("no instrument name in %r" % name)
        if "," in host:
            raise ValueError("one instrument name, not a list: %r" % name)
        if any(c in host for c in ":@[]"):
            raise ValueError("an IP instrument is named by its host alone (always port 80): %r" % name)
        return Target("http", name, device=host, obj="/" + obj if slash else "/")
    if low.startswith("ftdi:"):
        what = name[5:]
        if not what:
            raise ValueError("ftdi:SERIAL or ftdi:INDEX expected, not %r" % name)
        if what.isdigit():
            return Target("ftdi", name, index=int(what))
        return Target("ftdi", name, serial=what)
    if low.startswith("usb:"):
        what = name[4:]
        if not what.isdigit() or int(what) > 0x7FFFFFFF:
            raise ValueError("usb:SERIAL expects a decimal serial number, not %r" % name)
        return Target("usb", name, index=int(what))
    if low.startswith("modem:"):
        number = name[6:]
        if not number:
            raise ValueError("modem:NUMBER needs the number to dial")
        return Target("modem", name, device=number)
    if low.startswith("can:"):
        what = name[4:]
        if what.lower() == "arbiter":
            return Target("can", name, index=-1)
        if not what.isdigit() or int(what) > 255:
            raise ValueError("can:CLIENTID expects a client id from 0 to 255, not %r" % name)
        return Target("can", name, index=int(what))
    if name.startswith("/") or low.startswith(("rfc2217://", "socket://")) or os.sep in name:
        return Target("serial", name, device=name)
    raise ValueError("%r names no port (COMn, a device path, ftdi:, usb:, http://, modem:, can:)" % name)


def _as_byte(terminator: Union[bytes, int, str]) -> int:
    if isinstance(terminator, int):
        t = terminator
    else:
        if isinstance(terminator, str):
            terminator = terminator.encode("latin-1")
        if len(terminator) != 1:
            raise ValueError("a terminator is one byte, not %r" % (terminator,))
        t = terminator[0]
    if not 0 <= t <= 0xFE:
        # The poll fills its buffer with ff before it reads: it would match at once.
        raise ValueError("the terminator of a polled answer is a byte from 00 to fe")
    return t


class Port:
    """An open port. Use :func:`rkcom.open` (or the constructor, same arguments) and close it
    with :meth:`close` or a ``with`` block.

    ``timeout`` (seconds) bounds each exchange unless the call names its own. Bytes go in
    and come out; a text given where bytes are expected is encoded as Latin-1. One port may
    be used from several threads: each exchange is exclusive (the library's port lock)."""

    def __init__(self, name: str, settings: Union[str, LineSettings, None] = None, *,
                 protocol: str = "text", timeout: float = 3.0, address: Tuple[int, int] = (1, 1),
                 checksum: bool = False):
        self._lib = _lib.load()
        self._lock = threading.RLock()
        self._hwnd: Optional[int] = None
        self._thread: Optional[int] = None
        self._com_named = 0
        self.target = parse_name(name)
        self.name = name
        self.settings = LineSettings.parse(settings)
        if protocol not in ("text", "framed"):
            raise ValueError("protocol is 'text' or 'framed', not %r" % (protocol,))
        self.protocol = protocol
        self.timeout = timeout
        self._create()
        try:
            self._open(address, checksum)
        except BaseException:
            self._destroy()
            raise

    # ---- opening and closing ------------------------------------------------------------

    def _create(self) -> None:
        hwnd, thread = _lib.HWND(), _lib.HANDLE()
        if not self._lib.RkCreateComWnd(ctypes.byref(hwnd), ctypes.byref(thread)) or not hwnd.value:
            if thread.value:
                self._lib.CloseHandle(thread)
            raise Error("the library could not create a port window for %s" % self.name)
        self._hwnd, self._thread = hwnd.value, thread.value

    def _record(self, port: int, phys: int) -> _lib.RkComSettings:
        s = _lib.RkComSettings()
        s.dwSize = ctypes.sizeof(s)
        s.wPort = port
        s.wBaudCode, s.wDataBits, s.wStopBits, s.wParity = self.settings.codes()
        s.wPhysComm = phys
        return s

    def _init(self, record: _lib.RkComSettings, silent: int, ok: Callable[[int], bool], device: str = "") -> None:
        lib = self._lib
        r = lib.InitComm(self._hwnd, ctypes.byref(record), silent)
        if not ok(r):
            code = lib.last_error()
            if not code and device and not _lib.WINDOWS:
                # The library left no cause: the device itself tells whether it is there,
                # permitted and free.
                code = _naming.diagnose(device)
            raise error_for_open(code, self.name)

    def _open(self, address: Tuple[int, int], checksum: bool) -> None:
        t, lib = self.target, self._lib
        h = self._hwnd
        if t.kind == "serial":
            com = t.com
            if not com:
                com = self._com_named = _naming.name_device(t.device)
            device = t.device or (_naming.device_of(com) if not _lib.WINDOWS else "")
            self._init(self._record(com - 1, RKPHYS_SERIAL), 1, lambda r: r != 0xFFFF, device)
        elif t.kind == "ftdi":
            index = t.index
            if index < 0:
                from .devices import ftdi_devices
                found = [d for d in ftdi_devices() if d.serial == t.serial]
                if not found:
                    raise DeviceNotFound("no FTDI converter with serial number %s is attached" % t.serial, 2,
                                         self.name)
                index = int(found[0].name[5:])
            self._init(self._record(index, RKPHYS_FTDI), 1, lambda r: r == 1)
        elif t.kind == "http":
            r = lib.VeskInitCom(h, 0, t.device)
            if r != 0:
                raise DeviceNotFound("cannot reach %s: the name does not resolve" % t.device, 2, self.name)
        elif t.kind == "usb":
            r = lib.VeskInitCom(h, t.index, None)
            if r != 1:
                raise DeviceNotFound("no USB instrument %s is attached" % self.name, 2, self.name)
        elif t.kind == "modem":
            if not lib.InitializeTAPI or not lib.InitializeTAPI(0):
                raise DeviceNotFound("no modem line: the registry value \"Line\" of the modem library names none",
                                     2, self.name)
            lib.RkTapiSetNumber(t.device.encode("latin-1"))
            # Not silent: only then is the number dialled.
            r = lib.InitComm(h, ctypes.byref(self._record(0, RKPHYS_TAPI)), 0)
            if r != 0:
                lib.RkTapiSetNumber(None)
                raise Error("no connection to %s (busy, no carrier or dial tone, no answer, or no CONNECT in "
                            "time)" % self.name, lib.last_error(), self.name)
        elif t.kind == "can":
            phys = RKPHYS_CANARB if t.index < 0 else RKPHYS_CAN
            r = lib.InitComm(h, ctypes.byref(self._record(max(t.index, 0), phys)), 1)
            if r != 1:
                raise DeviceNotFound("cannot open %s: the CAN bus is not ready" % self.name, lib.last_error(),
                                     self.name)
        self._checksum = 1 if checksum else 0
        if t.kind in ("serial", "ftdi", "modem"):
            self._set_protocol(h)
            lib.SetAdressPair(h, address[0], address[1])

    def _set_protocol(self, h: int) -> None:
        self._lib.SetLogComm(h, 1 if self.protocol == "framed" else 0, self._checksum)

    def _destroy(self) -> None:
        lib = self._lib
        if self._hwnd:
            # Through the window's own thread, so that nothing it is handling races the close.
            lib.SendMessageA(self._hwnd, _CSM_EXITCOMM, 0, 0)
            if self.target.kind == "modem":
                lib.RkTapiSetNumber(None)
            lib.SendMessageA(self._hwnd, _WM_CLOSE, 0, 0)
            self._hwnd = None
        if self._thread:
            lib.WaitForSingleObject(self._thread, 10000)
            lib.CloseHandle(self._thread)
            self._thread = None
        if self._com_named:
            _naming.release_device(self._com_named)
            self._com_named = 0

    def close(self) -> None:
        """Closes the line and ends the port's thread; a second call does nothing. Waits for
        an exchange of another thread to end first."""
        with self._lock:
            self._destroy()

    @property
    def closed(self) -> bool:
        return self._hwnd is None

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_hwnd", None) or getattr(self, "_thread", None):
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return "<rkcom.Port %s %s %s>" % (self.name, self.protocol, state)

    # ---- helpers --------------------------------------------------------------------------

    def _handle(self) -> int:
        if self._hwnd is None:
            raise Error("the port %s is closed" % self.name, 0, self.name)
        return self._hwnd

    def _ms(self, timeout: Optional[float], cap: int = 0xFFFFFFFE) -> int:
        t = self.timeout if timeout is None else timeout
        if t is None or t < 0:
            raise ValueError("a time-out is a number of seconds >= 0")
        ms = int(round(t * 1000))
        if ms > cap:
            raise ValueError("this exchange waits at most %.3f s" % (cap / 1000))
        return max(ms, 1)

    def _need_line(self, what: str, text: bool = True) -> None:
        if self.target.kind not in ("serial", "ftdi", "modem"):
            raise Error("%s is for serial lines; %s takes requests" % (what, self.name), 0, self.name)
        if text and self.protocol != "text":
            raise Error("%s is for the text protocol; a framed port takes request()" % what, 0, self.name)

    @staticmethod
    def _bytes(data) -> bytes:
        if isinstance(data, str):
            return data.encode("latin-1")
        return bytes(data)

    class _Exchange:
        """The port's lock for one exchange, in this process and in the library."""

        def __init__(self, port: "Port"):
            self.port = port

        def __enter__(self) -> int:
            self.port._lock.acquire()
            try:
                h = self.port._handle()
            except BaseException:
                self.port._lock.release()
                raise
            self.port._lib.RkEnterComSection(h)
            self.h = h
            return h

        def __exit__(self, *exc) -> None:
            self.port._lib.RkLeaveComSection(self.h)
            self.port._lock.release()

    # ---- text on a line -------------------------------------------------------------------

    def write(self, data: Bytes) -> int:
        """Sends data as it is (up to 65535 bytes a call) and returns its length."""
        self._need_line("write")
        data = self._bytes(data)
        if len(data) > 0xFFFF:
            raise ValueError("at most 65535 bytes a write")
        with self._Exchange(self) as h:
            if data and not self._lib.RKLogTransmitFn(h, data, len(data)):
                raise Error("writing to %s failed" % self.name, self._lib.RkGetLastError(h), self.name)
        return len(data)

    def read_until(self, terminator: Union[bytes, int, str] = b"\r", timeout: Optional[float] = None,
                   size: Optional[int] = None) -> bytes:
        """The bytes up to and with the terminator (one byte, 00 to fe). Timeout when it
        does not come in time (at most 65.535 s); ProtocolError when 320 bytes came without
        it.

        With ``size``, at most that many bytes, of any length (read a byte at a time, as
        pyserial's ``read_until``): the bytes end with the terminator or are ``size`` long;
        Timeout keeps what came in ``partial``."""
        self._need_line("read_until")
        t = _as_byte(terminator)
        if size is None:
            ms = self._ms(timeout, _MAX_POLL_MS)
            with self._Exchange(self) as h:
                return self._poll_to(h, t, ms)
        ms = self._ms(timeout)
        deadline = time.monotonic() + ms / 1000.0
        out = bytearray()
        with self._Exchange(self) as h:
            lib = self._lib
            buf = (ctypes.c_uint8 * _POLL_ROOM)()
            while len(out) < size and not (out and out[-1] == t):
                left = int((deadline - time.monotonic()) * 1000)
                if left <= 0:
                    raise Timeout("no byte 0x%02x from %s within %d ms" % (t, self.name, ms), CSM_TIMEOUT,
                                  self.name, bytes(out))
                lib.SetPollTimeOut(h, min(left, _MAX_POLL_MS))
                if lib.RKLogPollComm(h, 1, buf) == 1:
                    out.append(buf[0])
        return bytes(out)

    def _poll_to(self, h: int, t: int, ms: int) -> bytes:
        lib = self._lib
        lib.SetPollTimeOut(h, ms)
        buf = (ctypes.c_uint8 * _POLL_ROOM)()
        t0 = time.monotonic()
        n = lib.PollCommExt(h, t, buf)
        if n == 0:
            if (time.monotonic() - t0) * 1000 < ms:
                # A poll gives up early only on a full buffer or a failing line.
                raise ProtocolError("%s: %d bytes came without the terminator 0x%02x (a message ends within %d "
                                    "bytes), or the line failed" % (self.name, _MAX_MESSAGE - 1, t, _MAX_MESSAGE),
                                    lib.RkGetLastError(h), self.name)
            raise Timeout("no answer ending in 0x%02x from %s within %d ms" % (t, self.name, ms), CSM_TIMEOUT,
                          self.name)
        return bytes(buf[:n])

    def read(self, count: int, timeout: Optional[float] = None) -> bytes:
        """Exactly count bytes; Timeout (with what came in ``partial``) when fewer came in
        time. The time-out bounds the whole read."""
        self._need_line("read")
        if count < 0:
            raise ValueError("count must be >= 0")
        ms = self._ms(timeout)
        deadline = time.monotonic() + ms / 1000.0
        out = bytearray()
        with self._Exchange(self) as h:
            lib = self._lib
            buf = (ctypes.c_uint8 * _POLL_ROOM)()
            while len(out) < count:
                left = int((deadline - time.monotonic()) * 1000)
                if left <= 0:
                    break
                lib.SetPollTimeOut(h, min(left, _MAX_POLL_MS))
                n = lib.RKLogPollComm(h, min(count - len(out), 255), buf)
                out += bytes(buf[:n])
        if len(out) < count:
            raise Timeout("%d of %d bytes from %s within %d ms" % (len(out), count, self.name, ms), CSM_TIMEOUT,
                          self.name, bytes(out))
        return bytes(out)

    def flush_input(self) -> None:
        """Drops what the line has received and not been read."""
        with self._Exchange(self) as h:
            self._lib.FlushQueues(h)

    def query(self, data: Bytes, terminator: Union[bytes, int, str] = b"\r", timeout: Optional[float] = None,
              strip: bool = True) -> bytes:
        """Sends data and returns the answer up to the terminator (without it unless
        ``strip`` is false). Bytes still waiting from an earlier exchange are dropped first:
        an answer belongs to its request.

        On an IP or USB instrument this is :meth:`request` (the answer is what the request
        answered, terminator or not)."""
        if self.target.kind in ("http", "usb", "can"):
            answer = self.request(data, timeout=timeout)
            if strip and not isinstance(terminator, int) and answer.endswith(self._bytes(terminator)):
                answer = answer[:-len(terminator)]
            return answer
        if self.protocol != "text":
            raise Error("query is for the text protocol; a framed port takes request()", 0, self.name)
        t = _as_byte(terminator)
        ms = self._ms(timeout, _MAX_POLL_MS)
        data = self._bytes(data)
        if len(data) > 0xFFFF:
            raise ValueError("at most 65535 bytes a query")
        lib = self._lib
        with self._Exchange(self) as h:
            lib.FlushQueues(h)
            if not lib.RKLogTransmitFn(h, data, len(data)):
                raise Error("writing to %s failed" % self.name, lib.RkGetLastError(h), self.name)
            answer = self._poll_to(h, t, ms)
        return answer[:-1] if strip else answer

    # ---- synchronous requests -------------------------------------------------------------

    def request(self, data: Bytes, timeout: Optional[float] = None, max_answer: int = 65536,
                progress: Optional[Progress] = None, obj: Optional[str] = None) -> bytes:
        """One synchronous request and its answer.

        Framed serial ports send data in blocks and return the instrument's answer
        (``progress(block, blocks)`` after each answer block, counted from 1; returning
        False cancels).
        IP instruments POST data to the port's object (or ``obj``) and return the body of
        the answer; USB instruments send the request and return its answer. Timeout,
        ProtocolError (answer larger than ``max_answer``, an acknowledgement without a
        transmission) or Error with the port's last error."""
        t = self.target
        data = self._bytes(data)
        ms = self._ms(timeout)
        if t.kind == "can":
            return self._can_request(data, ms, max_answer, obj)
        if t.kind == "http":
            o = obj if obj is not None else t.obj
            if "\0" in o:
                raise ValueError("the object name holds a NUL")
            data = o.encode("latin-1") + b"\0" + data
        elif t.kind != "usb" and self.protocol != "framed":
            raise Error("request needs the framed protocol on a serial line; text ports take query()", 0,
                        self.name)
        answer = (ctypes.c_uint8 * max(max_answer + 1, _POLL_ROOM))()
        cb = _lib.RKBLOCKPROC(0)
        cancelled = []
        blocks_seen = [1]
        if progress is not None:
            def cb_fn(block: int, blocks: int, stored: int, user: int) -> int:
                blocks_seen[0] = blocks
                try:
                    go_on = progress(block + 1, blocks) is not False
                except BaseException as e:  # noqa: B902 - raised again once the request is over
                    cancelled.append(e)
                    return 0
                if not go_on:
                    cancelled.append(None)
                return 1 if go_on else 0
            cb = _lib.RKBLOCKPROC(cb_fn)
        lib = self._lib
        with self._Exchange(self) as h:
            t0 = time.monotonic()
            n = lib.RkSimpleDataGet2(h, 0, data, len(data), answer, max_answer, ms, cb, 0)
            why = lib.RkGetLastError(h) if n < 0 else 0
            elapsed_ms = (time.monotonic() - t0) * 1000
        if cancelled:
            if cancelled[0] is not None:
                raise cancelled[0]
            raise Error("request to %s cancelled by its progress callback" % self.name, why, self.name)
        if n < 0:
            raise self._request_error(why, ms, elapsed_ms)
        if progress is not None:
            # The library reports every block but the last, which ends the request.
            progress(blocks_seen[0], blocks_seen[0])
        return bytes(answer[:n])

    def _request_error(self, why: int, ms: int, elapsed_ms: float) -> Error:
        what = "request to %s" % self.name
        if why == CSM_RX_OVERFLOW:
            return ProtocolError("%s: the answer is larger than its buffer" % what, why, self.name)
        if why == CSM_NO_TX_DATA:
            return ProtocolError("%s: acknowledgement without a transmission" % what, why, self.name)
        if self.target.kind in ("http", "usb") and why in (0, CSM_TIMEOUT):
            # These transports report every failure as a time-out; one that came before the
            # time-out had passed was an answer refused: a status other than 200, a broken
            # transfer or an answer larger than its buffer.
            if elapsed_ms < ms:
                return ProtocolError("%s failed after %.0f ms: the instrument's answer was refused (a status "
                                     "other than 200, a broken transfer, or larger than its buffer)"
                                     % (what, elapsed_ms), why, self.name)
            return Timeout("%s: no answer within %d ms" % (what, ms), why, self.name)
        if why in (0, CSM_TIMEOUT):
            return Timeout("%s: no answer within %d ms" % (what, ms), why, self.name)
        return Error("%s failed (last error %d)" % (what, why), why, self.name)

    # ---- IP and USB instruments -------------------------------------------------------------

    def put(self, data: Bytes, obj: Optional[str] = None, timeout: Optional[float] = None) -> int:
        """Hands data to the instrument (RkDataPut): on an IP instrument a POST to the
        port's object (or ``obj``) that must be taken with status 200; on a USB instrument
        a put with ``obj`` as its text. Returns the library's result; ProtocolError when the
        instrument refused."""
        t = self.target
        if t.kind not in ("http", "usb"):
            raise Error("put is for IP and USB instruments", 0, self.name)
        data = self._bytes(data)
        text = (obj if obj is not None else (t.obj if t.kind == "http" else "")).encode("latin-1")
        ms = self._ms(timeout)
        with self._Exchange(self) as h:
            r = self._lib.RkDataPut(h, text, 0 if t.kind == "http" else len(text), data, len(data), ms)
        ok = r == len(data) if t.kind == "http" else r == 0
        if not ok:
            raise ProtocolError("put to %s was refused (result %d)" % (self.name, r), r, self.name)
        return r

    # ---- CAN ----------------------------------------------------------------------------------

    _CAN_RESULTS = {-2: "no answer within the time-out", -3: "the answer is larger than its buffer",
                    -4: "the client refused", -5: "a frame was lost", -6: "cancelled",
                    -7: "the CAN bus is not ready", -8: "bad arguments"}

    def _can_error(self, r: int, what: str) -> Error:
        text = "%s on %s: %s" % (what, self.name, self._CAN_RESULTS.get(r, "failed (%d)" % r))
        if r == -2:
            return Timeout(text, r, self.name)
        if r in (-3, -4, -5):
            return ProtocolError(text, r, self.name)
        return Error(text, r, self.name)

    @staticmethod
    def _can_object(obj) -> Tuple[int, int]:
        if obj is None:
            return 0x2000, 0
        if isinstance(obj, str):
            o, _, s = obj.partition(".")
            return int(o, 16), int(s or "0")
        return int(obj[0]), int(obj[1])

    def can_get(self, obj=(0x2000, 0), max_answer: int = 65536, timeout: Optional[float] = None) -> bytes:
        """Reads object ``(OBJ, SUB)`` (or ``"OBJ.SUB"``, OBJ in hex) of the port's CAN client."""
        o, s = self._can_object(obj)
        buf = (ctypes.c_uint8 * max(max_answer, 1))()
        with self._Exchange(self) as h:
            r = self._lib.RkCanDataGet(h, o, s, buf, max_answer, self._ms(timeout), None, 0)
        if r < 0:
            raise self._can_error(r, "reading %04x.%d" % (o, s))
        return bytes(buf[:r])

    def can_put(self, data: Bytes, obj=(0x2000, 0), timeout: Optional[float] = None) -> None:
        """Writes object ``(OBJ, SUB)`` of the port's CAN client."""
        o, s = self._can_object(obj)
        data = self._bytes(data)
        with self._Exchange(self) as h:
            r = self._lib.RkCanDataPut(h, o, s, data, len(data), self._ms(timeout))
        if r < 0:
            raise self._can_error(r, "writing %04x.%d" % (o, s))

    def _can_request(self, data: bytes, ms: int, max_answer: int, obj) -> bytes:
        if self.target.index < 0:
            raise Error("the arbiter lists clients; a request goes to can:CLIENTID", 0, self.name)
        if data:
            self.can_put(data, obj, ms / 1000)
        return self.can_get(obj, max_answer, ms / 1000)

    # ---- files --------------------------------------------------------------------------------

    def send_file(self, path: Union[str, os.PathLike], progress: Optional[Progress] = None) -> None:
        """Sends a file with XMODEM-1K (CRC) to a receiver on the line; ``progress(bytes,
        size)`` is called as blocks are acknowledged. Error carrying the sender's result
        code when the receiver did not take it."""
        from ._send import send_file
        self._need_line("send_file", text=False)
        with self._Exchange(self) as h:
            try:
                send_file(self, h, os.fspath(path), progress)
            finally:
                # The sender leaves the port in a protocol mode of its own.
                self._set_protocol(h)


def open(name: str, settings: Union[str, LineSettings, None] = None, **kwargs) -> Port:  # noqa: A001
    """Opens the port ``name`` (see :func:`parse_name`); the same as ``Port(name, ...)``."""
    return Port(name, settings, **kwargs)

"""The file sender (XMODEM-1K with CRC) and its progress.

The sender reports nothing to its caller while it runs; its diagnostic lines do say each
block it read ("Read N") and each answer of the receiver ("RS_RXInTime 6" for an ACK), so
progress is taken from them through the diagnostics' capture hook, for the sending
thread's lines only. One send with progress at a time per process (the hook is one)."""

from __future__ import annotations

import ctypes
import os
import re
import threading
from typing import Callable, Optional

from . import _lib
from .errors import DeviceNotFound, Error, PermissionDenied, ProtocolError, Timeout

#: The sender's result codes, in words.
RESULTS = {
    -1: "the file cannot be read",
    -9997: "a block was refused four times",
    -9998: "cancelled by the receiver, or the end was not acknowledged",
    -9999: "no receiver: no C came to start the transfer",
}

_capture_lock = threading.Lock()
_READ = re.compile(rb"Read (-?\d+)")
_ANSWER = re.compile(rb"RS_RXInTime ([0-9a-fA-F]+)")


def _check_file(path: str) -> int:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise DeviceNotFound("cannot send %s: no such file" % path, 2) from None
    except PermissionError:
        raise PermissionDenied("cannot send %s: permission denied" % path, 5) from None
    if not os.path.isfile(path):
        raise Error("cannot send %s: not a regular file" % path, -1)
    if not os.access(path, os.R_OK):
        raise PermissionDenied("cannot send %s: permission denied" % path, 5)
    if len(os.fsencode(path)) > 259:
        raise ValueError("the sender takes file names of up to 259 bytes")
    return st.st_size


def send_file(port, h: int, path: str, progress: Optional[Callable[[int, int], object]]) -> None:
    lib = port._lib
    size = _check_file(path)
    result = _lib.LONG(0)
    name = os.fsencode(path)
    if progress is None or lib.RkDebugSetCapture is None:
        lib.RkRS_TXFile_YMODEM(h, name, ctypes.byref(result))
    else:
        me = threading.get_ident()
        state = {"last": 0, "acked": 0}

        def sink(ctx, level, text):
            if threading.get_ident() != me or not text:
                return
            m = _READ.match(text)
            if m:
                state["last"] = max(int(m.group(1)), 0)
                return
            m = _ANSWER.match(text)
            if m and int(m.group(1), 16) == 0x06:
                state["acked"] += state["last"]
                state["last"] = 0
                try:
                    progress(min(state["acked"], size), size)
                except Exception:
                    pass

        fn = _lib.CAPTUREPROC(sink)
        with _capture_lock:
            lib.RkDebugSetCapture(fn, None)
            try:
                lib.RkRS_TXFile_YMODEM(h, name, ctypes.byref(result))
            finally:
                lib.RkDebugSetCapture(_lib.CAPTUREPROC(0), None)
    code = result.value
    if code == 0:
        return
    text = "sending %s on %s failed: %s (result %d)" % (path, port.name, RESULTS.get(code, "failed"), code)
    if code == -9999:
        raise Timeout(text, code, port.name)
    if code in (-9997, -9998):
        raise ProtocolError(text, code, port.name)
    raise Error(text, code, port.name)

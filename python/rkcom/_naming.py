"""Device paths as COM ports: the library opens serial lines by COM number, so a device
path (or a line on another machine, ``rfc2217://HOST:PORT``) is given a COM number that
nothing else maps, for as long as a port uses it. The name lives in this process only
(the platform's RkpSetComDevice), over the registry file and RKCOM_PORTS."""

from __future__ import annotations

import ctypes
import re
import threading
from typing import Dict

from . import _lib

_PORTS_KEY = b"Software\\Quendal\\pelmira\\rkcom\\Ports"
_HKEY_LOCAL_MACHINE = 0x80000002
_KEY_READ = 0x20019

_lock = threading.Lock()
_names: Dict[int, str] = {}   # COM number -> device, ours


def com_number(name: str) -> int:
    """n for "COMn" (any case, optional ':' or "\\\\.\\" prefix, 1 to 256), else 0."""
    m = re.fullmatch(r"(?:\\\\\.\\)?[cC][oO][mM]([1-9][0-9]{0,2}):?", name)
    if not m:
        return 0
    n = int(m.group(1))
    return n if n <= 256 else 0


def _mapped(lib, n: int) -> bool:
    """Whether the registry in use (file, RKCOM_PORTS or an earlier call) maps COMn."""
    key = ctypes.c_void_p()
    if lib.RegOpenKeyExA(ctypes.c_void_p(_HKEY_LOCAL_MACHINE), _PORTS_KEY, 0, _KEY_READ, ctypes.byref(key)) != 0:
        return False
    try:
        return lib.RegQueryValueExA(key, b"COM%d" % n, None, None, None, None) == 0
    finally:
        lib.RegCloseKey(key)


def name_device(path: str) -> int:
    """A COM number that opens the device at path, held until release_device."""
    lib = _lib.load()
    if lib.RkpSetComDevice is None:
        raise ValueError("device paths name ports on POSIX only; name the port COMn")
    with _lock:
        for n in range(256, 0, -1):
            if n in _names or _mapped(lib, n):
                continue
            if not lib.RkpSetComDevice(b"COM%d" % n, path.encode("utf-8", "surrogateescape")):
                raise ValueError("%r cannot name a port" % path)
            _names[n] = path
            return n
    raise OSError("every COM number is mapped already; name the port COMn")


def release_device(n: int) -> None:
    lib = _lib.load()
    with _lock:
        if _names.pop(n, None) is not None:
            lib.RkpSetComDevice(b"COM%d" % n, None)


def device_of(n: int) -> str:
    """The device COMn opens: the registry's mapping, else /dev/ttyS<n-1> (POSIX)."""
    lib = _lib.load()
    key = ctypes.c_void_p()
    if lib.RegOpenKeyExA(ctypes.c_void_p(_HKEY_LOCAL_MACHINE), _PORTS_KEY, 0, _KEY_READ, ctypes.byref(key)) == 0:
        try:
            buf = ctypes.create_string_buffer(1024)
            cb, typ = ctypes.c_uint32(len(buf) - 1), ctypes.c_uint32(0)
            if lib.RegQueryValueExA(key, b"COM%d" % n, None, ctypes.byref(typ), buf, ctypes.byref(cb)) == 0 \
                    and typ.value == 1:
                return buf.value.decode("utf-8", "surrogateescape")
        finally:
            lib.RegCloseKey(key)
    return "/dev/ttyS%d" % (n - 1)


def diagnose(device: str) -> int:
    """Why a local device does not open, as the platform error an open would give: 2 not
    there, 5 not permitted, 32 held by another open (the comm layer's opens lock the device
    exclusively); 0 when it opens here (or is no local device)."""
    import errno
    import fcntl
    import os
    if not device.startswith("/"):
        return 0
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return 2
    except PermissionError:
        return 5
    except OSError as e:
        return {errno.EBUSY: 32, errno.ENXIO: 2, errno.ENODEV: 2, errno.EACCES: 5}.get(e.errno, 0)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
    except BlockingIOError:
        return 32
    except OSError:
        pass
    finally:
        os.close(fd)
    return 0


def mapped_ports() -> Dict[int, str]:
    """The COM ports the registry in use maps to devices: {n: device}."""
    lib = _lib.load()
    key = ctypes.c_void_p()
    out: Dict[int, str] = {}
    if lib.RegOpenKeyExA(ctypes.c_void_p(_HKEY_LOCAL_MACHINE), _PORTS_KEY, 0, _KEY_READ, ctypes.byref(key)) != 0:
        return out
    try:
        for i in range(4096):
            name = ctypes.create_string_buffer(256)
            data = ctypes.create_string_buffer(1024)
            cch, cb, typ = _lib.DWORD(len(name)), _lib.DWORD(len(data) - 1), _lib.DWORD(0)
            if lib.RegEnumValueA(key, i, name, ctypes.byref(cch), None, ctypes.byref(typ), data,
                                 ctypes.byref(cb)) != 0:
                break
            n = com_number(name.value.decode("latin-1"))
            if n and typ.value == 1 and data.value:
                out[n] = data.value.decode("utf-8", "surrogateescape")
    finally:
        lib.RegCloseKey(key)
    return out

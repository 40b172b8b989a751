"""What is attached: the links that can be listed."""

from __future__ import annotations

import ctypes
import glob
import os
import sys
from dataclasses import dataclass
from typing import List

from . import _lib


@dataclass(frozen=True)
class Device:
    """One attached device: ``name`` opens it (:func:`rkcom.open`), ``kind`` is serial,
    ftdi, usb or can, ``serial`` its serial number where it has one."""

    name: str
    kind: str
    serial: str = ""
    description: str = ""


def ftdi_devices() -> List[Device]:
    """The FTDI converters the FTDI library lists (``ftdi:INDEX``)."""
    lib = _lib.load()
    found: List[Device] = []

    def each(index, serial, description, user):
        found.append(Device("ftdi:%d" % index, "ftdi", (serial or b"").decode("latin-1"),
                            (description or b"").decode("latin-1")))
        return 1

    lib.RkUsbEnumClients(None, _lib.RKUSBENUMPROC(each), 0)
    return found


def _usb_ids_present(vid: int, pid: int) -> bool:
    """Whether the kernel lists a USB device with these ids (sysfs)."""
    root = os.environ.get("RKCOM_FTDI_SYSFS") or "/sys"
    for dev in glob.glob(os.path.join(root, "bus/usb/devices/*")):
        try:
            with open(os.path.join(dev, "idVendor")) as f:
                v = int(f.read().strip() or "0", 16)
            with open(os.path.join(dev, "idProduct")) as f:
                p = int(f.read().strip() or "0", 16)
        except (OSError, ValueError):
            continue
        if (v, p) == (vid, pid):
            return True
    return False


def _usb_simulator_named() -> bool:
    if os.environ.get("RKCOM_USBSIM"):
        return True
    return bool(_reg_string(b"Software\\Quendal\\pelmira\\rkcom", b"usbsim"))


def usb_devices() -> List[Device]:
    """The USB instruments attached (``usb:SERIAL``)."""
    lib = _lib.load()
    found: List[Device] = []
    if not _lib.WINDOWS and not _usb_simulator_named() and not _usb_ids_present(*usb_ids()):
        # No report can come: the enumeration would wait a second for the first.
        return found

    def each(index, serial, reserved, user):
        s = (serial or b"").decode("latin-1")
        found.append(Device("usb:%s" % s, "usb", s))
        return 1

    lib.RkJUsbEnumClients(None, _lib.JUSBENUMPROC(each), None)
    return found


def serial_devices() -> List[Device]:
    """The COM ports the registry maps to a device (``COMn``, the device as description),
    then the kernel's USB serial lines (ttyUSB*, ttyACM*) on POSIX."""
    from . import _naming
    if sys.platform == "win32":
        return []
    mapped = _naming.mapped_ports()
    out = [Device("COM%d" % n, "serial", description=dev) for n, dev in sorted(mapped.items())]
    return out + [Device(p, "serial") for p in sorted(glob.glob("/dev/ttyUSB*") + glob.glob("/dev/ttyACM*"))]


def list_devices() -> List[Device]:
    """Every device attached on the links that can be listed: serial lines, FTDI
    converters and USB instruments."""
    return serial_devices() + ftdi_devices() + usb_devices()


def _reg_dword(key: bytes, name: bytes) -> int:
    lib = _lib.load()
    h = ctypes.c_void_p()
    if lib.RegOpenKeyExA(ctypes.c_void_p(0x80000002), key, 0, 0x20019, ctypes.byref(h)) != 0:
        return 0
    try:
        v, cb, typ = ctypes.c_uint32(0), ctypes.c_uint32(4), ctypes.c_uint32(0)
        if lib.RegQueryValueExA(h, name, None, ctypes.byref(typ), ctypes.byref(v), ctypes.byref(cb)) != 0:
            return 0
        return v.value if typ.value == 4 else 0
    finally:
        lib.RegCloseKey(h)


def usb_ids() -> tuple:
    """The vendor and product id of the suite's USB instruments: the registry's values
    usbvid and usbpid, else 1209:7232."""
    key = b"Software\\Quendal\\pelmira\\rkcom"
    vid = _reg_dword(key, b"usbvid")
    pid = _reg_dword(key, b"usbpid")
    return (vid if 0 < vid <= 0xFFFF else 0x1209, pid if 0 < pid <= 0xFFFF else 0x7232)


def _reg_string(key: bytes, name: bytes) -> str:
    lib = _lib.load()
    h = ctypes.c_void_p()
    if lib.RegOpenKeyExA(ctypes.c_void_p(0x80000002), key, 0, 0x20019, ctypes.byref(h)) != 0:
        return ""
    try:
        buf = ctypes.create_string_buffer(512)
        cb, typ = ctypes.c_uint32(len(buf) - 1), ctypes.c_uint32(0)
        if lib.RegQueryValueExA(h, name, None, ctypes.byref(typ), buf, ctypes.byref(cb)) != 0 or typ.value != 1:
            return ""
        return buf.value.decode("latin-1")
    finally:
        lib.RegCloseKey(h)

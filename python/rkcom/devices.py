"""What is attached: the links that can be listed."""

from __future__ import annotations

import glob
import os
import sys
from dataclasses import dataclass, field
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


def usb_devices() -> List[Device]:
    """The USB instruments attached (``usb:SERIAL``)."""
    lib = _lib.load()
    found: List[Device] = []

    def each(index, serial, reserved, user):
        s = (serial or b"").decode("latin-1")
        found.append(Device("usb:%s" % s, "usb", s))
        return 1

    lib.RkJUsbEnumClients(None, _lib.JUSBENUMPROC(each), None)
    return found


def serial_devices() -> List[Device]:
    """USB serial lines of the kernel (ttyUSB*, ttyACM*) on POSIX."""
    if sys.platform == "win32":
        return []
    return [Device(p, "serial") for p in sorted(glob.glob("/dev/ttyUSB*") + glob.glob("/dev/ttyACM*"))]


def list_devices() -> List[Device]:
    """Every device attached on the links that can be listed: serial lines, FTDI
    converters and USB instruments."""
    return serial_devices() + ftdi_devices() + usb_devices()

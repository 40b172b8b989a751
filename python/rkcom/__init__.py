"""rkcom for Python: the communications server library over ctypes.

    >>> import rkcom
    >>> with rkcom.rksim(answers={"ID?": "RKSIM,1.0"}) as name:
    ...     with rkcom.open(name, "115200,N,8,1") as port:
    ...         port.query(b"ID?\\r")
    b'RKSIM,1.0'

A port is named as the ``rkcom`` tool names it (``COM3``, ``/dev/ttyUSB0``, ``ftdi:0``,
``usb:4711``, ``http://127.0.0.5/measure``, ``modem:5551234``, ``can:5``); text exchanges
go through :meth:`Port.query`, :meth:`Port.read_until` and :meth:`Port.read`, framed and
instrument requests through :meth:`Port.request`. Failures raise :class:`Error` and its
subclasses, each with the library's code. The library is found next to the package, in
the prefix it was installed to, or where RKCOM_LIBRARY names it.
"""

from ._settings import BAUD_CODES, LineSettings
from .devices import Device, list_devices
from .errors import (DeviceNotFound, Error, PermissionDenied, PortInUse, ProtocolError,
                     SettingsRefused, Timeout)
from .port import Port, Target, open, parse_name
from .sim import Simulator, rksim, rksim_http, rksim_usb

__version__ = "0.1.0"

__all__ = [
    "BAUD_CODES", "Device", "DeviceNotFound", "Error", "LineSettings", "PermissionDenied", "Port",
    "PortInUse", "ProtocolError", "SettingsRefused", "Simulator", "Target", "Timeout", "list_devices",
    "open", "parse_name", "rksim", "rksim_http", "rksim_usb", "load_library",
]


def load_library():
    """Loads the library now (it is loaded on first use otherwise); OSError names every
    place that was tried."""
    from . import _lib
    return _lib.load()

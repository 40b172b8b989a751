"""The exceptions the package raises. Each carries the library's code for the failure
(``code``: a port's last error such as 1083 for a time-out, or the platform's error number
of a failed open) and the port name it happened on."""

from __future__ import annotations

from typing import Optional

# The library's failure notifications, as RkGetLastError reports them.
CSM_TIMEOUT = 1083
CSM_NO_TX_DATA = 1086
CSM_RX_OVERFLOW = 1087

# Platform error numbers (Win32's) a failed open leaves behind.
ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_SHARING_VIOLATION = 32
ERROR_NOT_SUPPORTED = 50
ERROR_INVALID_PARAMETER = 87
ERROR_BUSY = 170


class Error(Exception):
    """Any failure of the library or of a link."""

    def __init__(self, message: str, code: int = 0, port: Optional[str] = None):
        super().__init__(message)
        self.code = code
        self.port = port


class Timeout(Error):
    """No (complete) answer within the time-out. ``partial`` holds what did come, where the
    call could keep it."""

    def __init__(self, message: str, code: int = 0, port: Optional[str] = None, partial: bytes = b""):
        super().__init__(message, code, port)
        self.partial = partial


class DeviceNotFound(Error):
    """The port names nothing that is attached (no such device, instrument or name)."""


class PermissionDenied(Error):
    """The device is there but this process may not open it."""


class PortInUse(Error):
    """The device is held by another open, in this or another process."""


class SettingsRefused(Error):
    """Line settings the port cannot run with, or a malformed settings text."""


class ProtocolError(Error):
    """The exchange broke the link protocol: an answer too large for its buffer, an
    acknowledgement without a transmission, a refused upload, a message beyond what the
    library can hold."""


def from_last_error(code: int, what: str, port: Optional[str] = None) -> Error:
    """The exception for a failed synchronous exchange, from the port's last error."""
    if code in (0, CSM_TIMEOUT):
        return Timeout("%s: no answer in time" % what, code, port)
    if code == CSM_RX_OVERFLOW:
        return ProtocolError("%s: the answer is larger than its buffer" % what, code, port)
    if code == CSM_NO_TX_DATA:
        return ProtocolError("%s: acknowledgement without a transmission" % what, code, port)
    return Error("%s failed (last error %d)" % (what, code), code, port)


def error_for_open(code: int, port: Optional[str]) -> Error:
    """The exception for a failed open, from the platform error it left behind."""
    where = port or "the port"
    if code in (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND):
        return DeviceNotFound("cannot open %s: no such device (error %d)" % (where, code), code, port)
    if code == ERROR_ACCESS_DENIED:
        return PermissionDenied("cannot open %s: permission denied (error %d)" % (where, code), code, port)
    if code in (ERROR_SHARING_VIOLATION, ERROR_BUSY):
        return PortInUse("cannot open %s: the device is in use (error %d)" % (where, code), code, port)
    if code in (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED):
        return SettingsRefused("cannot open %s: the line refuses the settings (error %d)" % (where, code), code, port)
    return Error("cannot open %s (error %d)" % (where, code), code, port)

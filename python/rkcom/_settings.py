"""Line settings: the text form the tool takes ("115200,N,8,1") to the settings record."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Union

from .errors import SettingsRefused

#: The rates the settings record has a code for, with their codes.
BAUD_CODES = {1200: 0, 2400: 1, 4800: 2, 9600: 3, 600: 4, 19200: 5, 38400: 6, 57600: 7, 115200: 8}
_PARITY = {"E": 0, "O": 1, "N": 2}
_STOP = {"1": 0, "2": 1, "1.5": 2}


@dataclass(frozen=True)
class LineSettings:
    """Rate, parity (``"N"``, ``"E"`` or ``"O"``), data bits (7 or 8) and stop bits
    (``"1"``, ``"1.5"`` or ``"2"``) of a serial line."""

    baudrate: int = 115200
    parity: str = "N"
    databits: int = 8
    stopbits: str = "1"

    @classmethod
    def parse(cls, text: Union[str, "LineSettings", None]) -> "LineSettings":
        """From ``"RATE[,PARITY[,DATABITS[,STOPBITS]]]"``; SettingsRefused names what the
        line cannot run with (the record has no field for flow control, 5 or 6 data bits,
        mark or space parity, or rates without a code)."""
        if text is None:
            return cls()
        if isinstance(text, LineSettings):
            return text
        parts = [p.strip() for p in str(text).split(",")]
        if not 1 <= len(parts) <= 4 or not parts[0]:
            raise SettingsRefused("settings %r: expected RATE,PARITY,DATABITS,STOPBITS like \"9600,N,8,1\"" % text,
                                  87)
        try:
            baud = int(parts[0])
        except ValueError:
            raise SettingsRefused("settings %r: the rate %r is not a number" % (text, parts[0]), 87) from None
        parity = parts[1].upper() if len(parts) > 1 and parts[1] else "N"
        databits = parts[2] if len(parts) > 2 and parts[2] else "8"
        stop = parts[3] if len(parts) > 3 and parts[3] else "1"
        if baud not in BAUD_CODES:
            raise SettingsRefused("settings %r: the rate %d has no code (%s)"
                                  % (text, baud, ", ".join(str(b) for b in sorted(BAUD_CODES))), 87)
        if parity not in _PARITY:
            raise SettingsRefused("settings %r: parity %r cannot be set (N, E or O)" % (text, parity), 87)
        if databits not in ("7", "8"):
            raise SettingsRefused("settings %r: %s data bits cannot be set (7 or 8)" % (text, databits), 87)
        if stop not in _STOP:
            raise SettingsRefused("settings %r: %s stop bits cannot be set (1, 1.5 or 2)" % (text, stop), 87)
        return cls(baud, parity, int(databits), stop)

    def codes(self) -> tuple:
        """(wBaudCode, wDataBits, wStopBits, wParity) of the settings record."""
        return (BAUD_CODES[self.baudrate], 0 if self.databits == 7 else 1, _STOP[self.stopbits],
                _PARITY[self.parity])

    def __str__(self) -> str:
        return "%d,%s,%d,%s" % (self.baudrate, self.parity, self.databits, self.stopbits)

"""Finding and loading the library, and the prototypes of the calls the package makes.

The same table serves both builds: librkcom.so exports every function under its plain
name with the C calling convention; the 32-bit rkcom.dll exports the standard-call ones
under decorated names (``_InitComm@12``) and the rest plainly.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from ctypes import (POINTER, c_char_p, c_int, c_long, c_uint8, c_uint16, c_uint32,
                    c_void_p, c_wchar_p)
from pathlib import Path
from typing import List, Optional

WINDOWS = sys.platform == "win32"

#: Environment variable naming the library file to load (a full path).
ENV_LIBRARY = "RKCOM_LIBRARY"

BYTE, WORD, DWORD, LONG = c_uint8, c_uint16, c_uint32, c_long
if WINDOWS:
    # The DLL is 32-bit: DWORD_PTR is as wide as a pointer, LONG is 32 bits.
    DWORD_PTR = ctypes.c_size_t
    FUNCTYPE = ctypes.WINFUNCTYPE  # the library's callbacks are CALLBACK (stdcall)
else:
    DWORD_PTR = ctypes.c_size_t
    LONG = ctypes.c_int32  # the platform layer's LONG is 32 bits wide
    FUNCTYPE = ctypes.CFUNCTYPE
HWND = HANDLE = c_void_p
LPBYTE = POINTER(BYTE)


class RkComSettings(ctypes.Structure):
    """The port settings record: 16 bytes, no gaps."""

    _fields_ = [("dwSize", DWORD), ("wPort", WORD), ("wBaudCode", WORD), ("wDataBits", WORD),
                ("wStopBits", WORD), ("wParity", WORD), ("wPhysComm", WORD)]


RKBLOCKPROC = FUNCTYPE(ctypes.c_int, WORD, WORD, DWORD, DWORD_PTR)
RKUSBENUMPROC = FUNCTYPE(c_int, DWORD, c_char_p, c_char_p, DWORD_PTR)
JUSBENUMPROC = FUNCTYPE(c_int, DWORD, c_char_p, POINTER(DWORD), c_void_p)
RKCANENUMPROC = FUNCTYPE(c_int, c_uint8, c_long)
# The diagnostics' capture hook takes a plain C function on both builds.
CAPTUREPROC = ctypes.CFUNCTYPE(None, c_void_p, c_int, c_char_p)

# name: (standard call, result, argument types)
_W, _C = True, False
_PROTOS = {
    "RkCreateComWnd": (_C, c_int, [POINTER(HWND), POINTER(HANDLE)]),
    "InitComm": (_W, WORD, [HWND, POINTER(RkComSettings), WORD]),
    "ExitComm": (_W, WORD, [HWND]),
    "SetLogComm": (_W, WORD, [HWND, WORD, WORD]),
    "SetPollTimeOut": (_W, WORD, [HWND, WORD]),
    "SetAdressPair": (_W, WORD, [HWND, WORD, WORD]),
    "FlushQueues": (_W, WORD, [HWND]),
    "RkGetLastError": (_C, DWORD, [HWND]),
    "RkEnterComSection": (_W, DWORD, [HWND]),
    "RkLeaveComSection": (_W, DWORD, [HWND]),
    "PollCommExt": (_W, WORD, [HWND, BYTE, LPBYTE]),
    "RKLogTransmitFn": (_W, WORD, [HWND, c_char_p, WORD]),
    "RKLogPollComm": (_W, WORD, [HWND, BYTE, LPBYTE]),
    "RkSimpleDataGet2": (_W, LONG, [HWND, WORD, c_char_p, DWORD, LPBYTE, DWORD, DWORD, RKBLOCKPROC, DWORD_PTR]),
    "RkDataPut": (_C, c_int, [HWND, c_char_p, DWORD, c_char_p, DWORD, DWORD]),
    "VeskInitCom": (_C, WORD, [HWND, LONG, c_wchar_p]),
    "RkUsbEnumClients": (_C, c_int, [HWND, RKUSBENUMPROC, DWORD_PTR]),
    "RkJUsbEnumClients": (_C, c_int, [HWND, JUSBENUMPROC, c_void_p]),
    "TranslateComSettings": (_C, c_int, [c_char_p, POINTER(WORD)]),
    "RkRS_TXFile_YMODEM": (_W, WORD, [HWND, c_char_p, POINTER(LONG)]),
    "RkCanDataGet": (_C, LONG, [HWND, c_uint16, c_uint8, c_void_p, ctypes.c_ulong, ctypes.c_ulong, c_void_p, c_long]),
    "RkCanDataPut": (_C, LONG, [HWND, c_uint16, c_uint8, c_char_p, ctypes.c_ulong, ctypes.c_ulong]),
    "RkCanEnumClientId": (_C, c_int, [HWND, RKCANENUMPROC, c_long]),
    "RkIsCanAvailable": (_C, c_int, []),
}

# The platform calls the package needs besides the library's own: on POSIX they come from
# the library's platform layer (found through the library's handle), on Windows from the
# system's DLLs.
_SYSTEM = {
    "SendMessageA": ("user32", ctypes.c_ssize_t, [HWND, ctypes.c_uint, ctypes.c_size_t, ctypes.c_ssize_t]),
    "WaitForSingleObject": ("kernel32", DWORD, [HANDLE, DWORD]),
    "CloseHandle": ("kernel32", ctypes.c_int, [HANDLE]),
    "GetLastError": ("kernel32", DWORD, []),
    "RegOpenKeyExA": ("advapi32", LONG, [c_void_p, c_char_p, DWORD, DWORD, POINTER(c_void_p)]),
    "RegQueryValueExA": ("advapi32", LONG, [c_void_p, c_char_p, c_void_p, c_void_p, c_void_p, c_void_p]),
    "RegCloseKey": ("advapi32", LONG, [c_void_p]),
    "RegEnumValueA": ("advapi32", LONG, [c_void_p, DWORD, c_char_p, POINTER(DWORD), c_void_p, POINTER(DWORD),
                                         c_void_p, POINTER(DWORD)]),
}
# Calls of the libraries beside rkcom: the platform layer's extras (POSIX only), the
# diagnostics library's capture hook and the modem library's calls. On POSIX they are
# found through the library's handle; on Windows in the DLL named here.
_EXTRAS = {
    "RkpRegistryReload": (None, None, []),
    "RkpSetComDevice": (None, ctypes.c_int, [c_char_p, c_char_p]),
    "RkDebugSetCapture": ("rkuiext.dll", None, [CAPTUREPROC, c_void_p]),
    "InitializeTAPI": ("rktapi.dll", c_int, [c_int]),
    "RkTapiSetNumber": ("rktapi.dll", None, [c_char_p]),
}


def _decorated(name: str, argtypes: list) -> str:
    return "_%s@%d" % (name, 4 * len(argtypes))


def _lib_names() -> List[str]:
    return ["rkcom.dll"] if WINDOWS else ["librkcom.so"]


def candidates() -> List[Path]:
    """Where the library is looked for, in order: the file named by RKCOM_LIBRARY; the
    package's own folder; the install prefix the package was installed with; the lib
    folder of a prefix the package sits in; the system's search path (last, by name)."""
    out: List[Path] = []
    env = os.environ.get(ENV_LIBRARY)
    if env:
        out.append(Path(env))
        return out
    here = Path(__file__).resolve().parent
    for name in _lib_names():
        out.append(here / name)
    try:
        from . import _prefix  # written by the install
        for d in _prefix.LIBDIRS:
            for name in _lib_names():
                out.append(Path(d) / name)
    except ImportError:
        pass
    # PREFIX/lib/pythonX.Y/site-packages/rkcom or PREFIX/lib/python3/dist-packages/rkcom
    for up in (here.parents[2], here.parents[3] if len(here.parents) > 3 else here.parents[2]):
        for sub in ("lib", "lib64", "bin"):
            for name in _lib_names():
                out.append(up / sub / name)
    return out


class Library:
    """The loaded library with typed entry points as attributes."""

    def __init__(self, path: Path):
        self.path = path
        mode = 0 if WINDOWS else ctypes.RTLD_GLOBAL
        if WINDOWS:
            self._c = ctypes.CDLL(str(path), use_last_error=True)
            self._w = ctypes.WinDLL(str(path), use_last_error=True)
        else:
            self._c = self._w = ctypes.CDLL(str(path), mode=mode)
        for name, (stdcall, res, args) in _PROTOS.items():
            if WINDOWS and stdcall:
                fn = getattr(self._w, _decorated(name, args))
            else:
                fn = getattr(self._c, name)
            fn.restype, fn.argtypes = res, args
            setattr(self, name, fn)
        for name, (dll, res, args) in _SYSTEM.items():
            fn = getattr(ctypes.WinDLL(dll, use_last_error=True), name) if WINDOWS else getattr(self._c, name)
            fn.restype, fn.argtypes = res, args
            setattr(self, name, fn)
        # The modem library's calls and the platform's extras: None where not reachable
        # (on Windows the modem calls live in the modem library's own DLL).
        for name, (dll, res, args) in _EXTRAS.items():
            fn = None
            try:
                if not WINDOWS:
                    fn = getattr(self._c, name)
                elif dll:
                    fn = getattr(ctypes.CDLL(str(path.with_name(dll))), name)
            except (OSError, AttributeError):
                fn = None
            if fn is not None:
                fn.restype, fn.argtypes = res, args
            setattr(self, name, fn)

    def last_error(self) -> int:
        """The calling thread's last error of the platform, right after a call."""
        if WINDOWS:
            return ctypes.get_last_error()
        return int(self.GetLastError())


_lock = threading.Lock()
_library: Optional[Library] = None


def load() -> Library:
    """The library, loaded on first use. OSError names every place that was tried."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        tried = []
        for p in candidates():
            if not p.is_file():
                tried.append("%s (no such file)" % p)
                continue
            try:
                _library = Library(p)
                return _library
            except OSError as e:
                tried.append("%s (%s)" % (p, e))
        found = ctypes.util.find_library("rkcom")
        if found and not os.environ.get(ENV_LIBRARY):
            try:
                _library = Library(Path(found))
                return _library
            except OSError as e:
                tried.append("%s (%s)" % (found, e))
        raise OSError("cannot load the rkcom library; set %s to its path. Tried:\n  %s"
                      % (ENV_LIBRARY, "\n  ".join(tried)))

"""The simulated instruments (the ``rksim`` program) from Python.

``with rkcom.rksim() as name:`` starts an instrument on a new pseudo-terminal and hands
back the name to open it by; leaving the block stops it::

    with rkcom.rksim(answers={"ID?": "RKSIM,1.0"}) as name, rkcom.open(name) as port:
        print(port.query(b"ID?\\r"))
"""

from __future__ import annotations

import contextlib
import os
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Iterator, List, Mapping, Optional, Sequence

from . import _lib

#: Environment variable naming the rksim program to run.
ENV_RKSIM = "RKCOM_RKSIM"


def find_program(name: str = "rksim") -> str:
    """The simulator program: RKCOM_RKSIM (for rksim), else the bin folder beside the
    library's folder (a build tree or an install prefix), else the search path."""
    env = os.environ.get(ENV_RKSIM)
    if env and name == "rksim":
        return env
    if env:
        cand = Path(env).with_name(name)
        if cand.is_file():
            return str(cand)
    try:
        libdir = _lib.load().path.resolve().parent
        for d in (libdir.parent / "bin", libdir):
            if (d / name).is_file() and os.access(d / name, os.X_OK):
                return str(d / name)
    except OSError:
        pass
    found = shutil.which(name)
    if found:
        return found
    raise FileNotFoundError("cannot find the %s program; set %s to its path" % (name, ENV_RKSIM))


class Simulator:
    """One running simulator process. ``ready`` is the line it printed once serving (the
    pseudo-terminal's path, ``listening A:P``, a bus address)."""

    def __init__(self, args: Sequence[str], program: str = "rksim", env: Optional[Mapping[str, str]] = None,
                 start_timeout: float = 30.0, stdin: bool = False):
        self.args = [find_program(program)] + list(args)
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     env=dict(env) if env is not None else None)
        self._buf = b""
        self.ready = self.readline(start_timeout)

    def readline(self, timeout: float = 30.0) -> str:
        """The next line the simulator prints (without its end); RuntimeError when none comes
        within timeout seconds or the simulator ended."""
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = end - time.monotonic()
            if left <= 0:
                self.stop()
                raise RuntimeError("%s printed no line within %.0f s" % (" ".join(self.args), timeout))
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                err = self.stop()
                raise RuntimeError("%s ended: %s" % (" ".join(self.args), err.strip()))
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode("utf-8", "replace").strip()

    def send(self, line: str) -> None:
        """A line on the simulator's standard input (the USB bus takes commands there)."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self) -> str:
        """Stops it (SIGTERM, then SIGKILL after 10 s); returns what it wrote on stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return (err or b"").decode("utf-8", "replace")

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def _line_args(personality: str, answers: Optional[Mapping[str, str]], extra: Sequence[str]) -> List[str]:
    args = ["--personality", personality]
    for k, v in (answers or {}).items():
        args += ["--answer", "%s=%s" % (k, v)]
    return args + list(extra)


@contextlib.contextmanager
def rksim(*extra: str, personality: str = "text", answers: Optional[Mapping[str, str]] = None) -> Iterator[str]:
    """An instrument on a new pseudo-terminal, for as long as the block runs; yields the
    device path to open. ``personality`` is text, framed or xmodem; ``answers`` maps
    commands to their answers (text); further rksim options go in ``extra``
    (``"--delay", "50"``; see ``rksim --help``)."""
    with Simulator(_line_args(personality, answers, extra)) as sim:
        yield sim.ready


@contextlib.contextmanager
def rksim_http(address: str, *extra: str) -> Iterator[str]:
    """An IP instrument on port 80 of ``address`` (a loopback address such as 127.13.0.5;
    port 80 needs root or CAP_NET_BIND_SERVICE); yields ``http://ADDRESS/``. Its objects:
    /measure, /echo, /upload, /size/N."""
    with Simulator(["--http", address] + list(extra)):
        yield "http://%s/" % address


@contextlib.contextmanager
def rksim_usb(*serials: str, answers: Optional[Mapping[str, str]] = None,
              extra: Sequence[str] = ()) -> Iterator[List[str]]:
    """Simulated USB instruments with these serial numbers, made the process's USB bus
    (RKCOM_USBSIM) while the block runs; yields their port names (``usb:SERIAL``)."""
    args: List[str] = ["usb"]
    for s in serials:
        args += ["--instrument", s]
    for k, v in (answers or {}).items():
        args += ["--answer", "%s=%s" % (k, v)]
    with Simulator(args + list(extra)) as sim:
        old = os.environ.get("RKCOM_USBSIM")
        os.environ["RKCOM_USBSIM"] = sim.ready
        try:
            yield ["usb:%s" % s for s in serials]
        finally:
            if old is None:
                os.environ.pop("RKCOM_USBSIM", None)
            else:
                os.environ["RKCOM_USBSIM"] = old

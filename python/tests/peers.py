"""A pseudo-terminal instrument written here, independent of the simulator: it answers
each message (ended by its terminator) from a table, else echoes it."""

from __future__ import annotations

import os
import select
import threading
import tty
from typing import Dict, List, Optional


class PtyInstrument:
    """Plays an instrument on the master side of a new pseudo-terminal; ``path`` is the
    slave side to open. ``answers`` maps a message (without terminator) to its answer
    (sent with the terminator); ``None`` as answer means silence; other messages are
    echoed with their terminator. ``received`` lists every message in order."""

    def __init__(self, answers: Optional[Dict[bytes, Optional[bytes]]] = None, terminator: bytes = b"\r"):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.answers = dict(answers or {})
        self.terminator = terminator
        self.received: List[bytes] = []
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def send(self, data: bytes) -> None:
        """Unasked bytes on the line."""
        os.write(self.master, data)

    def _serve(self) -> None:
        buf = b""
        while True:
            r, _, _ = select.select([self.master, self._wake_r], [], [])
            if self._wake_r in r:
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                continue  # no one has the slave open right now
            buf += chunk
            while self.terminator in buf:
                msg, _, buf = buf.partition(self.terminator)
                self.received.append(msg)
                answer = self.answers.get(msg, msg)
                if answer is not None:
                    os.write(self.master, answer + self.terminator)

    def close(self) -> None:
        os.write(self._wake_w, b"x")
        self._thread.join(10)
        for fd in (self.master, self.slave, self._wake_r, self._wake_w):
            os.close(fd)

    def __enter__(self) -> "PtyInstrument":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

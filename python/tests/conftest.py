"""Fixtures: the simulator's instruments and a pseudo-terminal peer of our own.

The tests find the library and the simulator through RKCOM_LIBRARY and RKCOM_RKSIM (the
suite sets both to its build); without them, through the installed package."""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import rkcom  # noqa: E402
from peers import PtyInstrument  # noqa: E402

#: Loopback addresses of the IP instruments these tests start.
HTTP_ADDRESS = "127.13.6.1"


@pytest.fixture
def text_sim():
    """A text instrument: ID? answered, HUSH never, anything else echoed."""
    with rkcom.rksim("--silent", "HUSH", answers={"ID?": "RKSIM,1.0", "LONG?": "L" * 300}) as name:
        yield name


@pytest.fixture
def framed_sim():
    """A framed instrument that echoes each request."""
    with rkcom.rksim(personality="framed") as name:
        yield name


@pytest.fixture
def peer():
    """Our own pseudo-terminal instrument: ID? answered, HUSH never, anything else echoed."""
    with PtyInstrument({b"ID?": b"PEER,2.0", b"HUSH": None}) as p:
        yield p


@pytest.fixture
def registry(tmp_path, monkeypatch):
    """registry(body): a registry file with the sections in body becomes this process's
    (RKCOM_REGISTRY) until the test ends."""
    lib = rkcom.load_library()

    def use(body: str) -> None:
        path = tmp_path / "rkcom.reg"
        path.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + body, newline="")
        monkeypatch.setenv("RKCOM_REGISTRY", str(path))
        lib.RkpRegistryReload()

    yield use
    monkeypatch.undo()
    lib.RkpRegistryReload()


def can_bind_80(address: str) -> bool:
    import socket
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, 80))
        return True
    except OSError:
        return False
    finally:
        s.close()

"""The call table serves the Windows build too: every call it makes is exported by rkcom.dll
under the name the table derives (decorated for the standard-call ones), and the table's
calling conventions are the header's."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from rkcom import _lib

TOP = Path(__file__).resolve().parents[2]
DEF = TOP / "src" / "rkcom.def"
HEADER = TOP / "include" / "rkcom.h"

pytestmark = pytest.mark.skipif(not DEF.is_file(), reason="not in the source tree")


def exported() -> set:
    names = set()
    for line in DEF.read_text().splitlines():
        line = line.split(";", 1)[0].strip()
        if not line or line in ("EXPORTS",) or line.startswith("LIBRARY"):
            continue
        names.add(line.split("=", 1)[0].split()[0])
    return names


@pytest.mark.parametrize("name", sorted(_lib._PROTOS))
def test_each_call_is_exported_under_the_name_the_table_derives(name):
    stdcall, _, args = _lib._PROTOS[name]
    expect = _lib._decorated(name, args) if stdcall else name
    assert expect in exported()


@pytest.mark.parametrize("name", sorted(_lib._PROTOS))
def test_calling_convention_is_the_headers(name):
    text = re.sub(r"\s+", " ", HEADER.read_text())
    m = re.search(r"RKCOM_API ([^;(]*?)\b%s\(" % re.escape(name), text)
    assert m, "%s is not declared in rkcom.h" % name
    assert ("WINAPI" in m.group(1)) == _lib._PROTOS[name][0]

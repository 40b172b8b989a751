#!/usr/bin/python3
"""Query rate from Python: the same 29-byte query on the same pseudo-terminal echo peer (the
simulator's text instrument), in alternated rounds,

  - through pyvisa with rkcom's backend (ResourceManager('@rkcom')) and with pyvisa-py on
    pyserial (ResourceManager('@py'));
  - through rkcom's own API (Port.query) and pyserial's write + read_until.

Prints each pair's ratio of query rates (rkcom's over the reference's); the goal is at least
1.5 for both. With --runs N the whole measurement is repeated N times and the ratios' min,
median and max are printed.

  bench/python_query.py [BUILD_DIR] [--rounds R] [--queries Q] [--runs N]

BUILD_DIR (default build/release) holds the library and the simulator; the package is
taken from the tree.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
QUERY = "MEAS:VOLT:DC? 10,0.01,(@101)"   # 28 characters and the terminator: 29 bytes
assert len(QUERY) + 1 == 29


def setup(build: Path) -> None:
    os.environ.setdefault("RKCOM_LIBRARY", str(build / "lib" / "librkcom.so"))
    os.environ.setdefault("RKCOM_RKSIM", str(build / "bin" / "rksim"))
    sys.path.insert(0, str(TOP / "python"))


def rate(fn, n: int) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return n / (time.perf_counter() - t0)


def measure(path: str, rounds: int, queries: int) -> dict:
    import pyvisa
    import serial

    import rkcom

    expect = QUERY
    rm_rk = pyvisa.ResourceManager("@rkcom")
    rm_py = pyvisa.ResourceManager("@py")
    res = "ASRL%s::INSTR" % path
    q = QUERY.encode() + b"\r"
    rates = {k: [] for k in ("visa_rkcom", "visa_py", "rkcom", "pyserial")}

    def visa(rm):
        inst = rm.open_resource(res, read_termination="\r", write_termination="\r", timeout=5000,
                                baud_rate=115200)
        assert inst.query(QUERY) == expect
        return inst

    def own():
        port = rkcom.open(path, "115200,N,8,1", timeout=5.0)
        assert port.query(q) == expect.encode()
        return port

    def pys():
        s = serial.Serial(path, 115200, timeout=5.0)
        s.write(q)
        assert s.read_until(b"\r") == q
        return s

    for r in range(rounds):
        # Each side opens the line for its round only: one open at a time, alternated.
        order = [("visa_rkcom", lambda: visa(rm_rk)), ("visa_py", lambda: visa(rm_py))]
        order += [("rkcom", own), ("pyserial", pys)]
        if r % 2:
            order = [order[1], order[0], order[3], order[2]]
        for key, opener in order:
            h = opener()
            try:
                if key.startswith("visa"):
                    rates[key].append(rate(lambda: h.query(QUERY), queries))
                elif key == "rkcom":
                    rates[key].append(rate(lambda: h.query(q), queries))
                else:
                    def one():
                        h.write(q)
                        h.read_until(b"\r")
                    rates[key].append(rate(one, queries))
            finally:
                h.close()
    rm_rk.close()
    rm_py.close()
    return {k: statistics.median(v) for k, v in rates.items()}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=str(TOP / "build" / "release"))
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    setup(Path(a.build))
    import rkcom

    visa_ratios, own_ratios = [], []
    for run in range(a.runs):
        with rkcom.rksim() as path:
            m = measure(path, a.rounds, a.queries)
        vr, orr = m["visa_rkcom"] / m["visa_py"], m["rkcom"] / m["pyserial"]
        visa_ratios.append(vr)
        own_ratios.append(orr)
        print("python_query run %d: pyvisa @rkcom %.0f/s, @py %.0f/s, ratio %.2f; rkcom %.0f/s, pyserial "
              "read_until %.0f/s, ratio %.2f" % (run + 1, m["visa_rkcom"], m["visa_py"], vr, m["rkcom"],
                                                 m["pyserial"], orr), flush=True)
    ok = True
    for label, ratios in (("pyvisa @rkcom / @py", visa_ratios), ("rkcom query / pyserial read_until", own_ratios)):
        print("python_query %s: ratio min %.2f median %.2f max %.2f over %d run(s) (goal >= 1.5)"
              % (label, min(ratios), statistics.median(ratios), max(ratios), len(ratios)))
        ok = ok and statistics.median(ratios) >= 1.5
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""The reference client of bench_ser2net_roundtrip: pyserial's RFC 2217 client doing the same
text round trip against the same ser2net. Connects once, then for each line "run SECONDS" on
stdin does round trips for that long and prints "COUNT ELAPSED"; "quit" (or the end of stdin)
ends it.
  python3 ser2net_pyserial.py rfc2217://HOST:PORT MESSAGE_LENGTH"""
import sys
import time

import serial

MESSAGE = b"MEAS:VOLT? 0123456789,ABCDEF\r"


def main():
    url, length = sys.argv[1], int(sys.argv[2])
    msg = (MESSAGE * (length // len(MESSAGE) + 1))[: length - 1] + b"\r"
    # A pseudo-terminal's server never acknowledges the control lines: not waited for.
    port = serial.serial_for_url(url + "?ign_set_control", baudrate=115200, timeout=2)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] != "run":
            break
        secs, n, t0 = float(words[1]), 0, time.perf_counter()
        while True:
            port.write(msg)
            got = port.read(len(msg))
            if got != msg:
                print("bad echo %r" % got, flush=True)
                return 1
            n += 1
            elapsed = time.perf_counter() - t0
            if elapsed >= secs:
                break
        print(n, elapsed, flush=True)
    port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

// The file sender's block check: XMODEM's CRC-16 (polynomial 0x1021, not reflected, start 0),
// sent high byte first.
#pragma once

#include <windows.h>

inline WORD Crc16Update(WORD crc, BYTE b) {
    crc = static_cast<WORD>((crc >> 8) | (crc << 8));
    crc ^= b;
    crc ^= static_cast<WORD>((crc & 0xFF) >> 4);
    WORD t = crc & 0xFF;
    crc ^= static_cast<WORD>(t << 12);
    crc ^= static_cast<WORD>(t << 5);
    return crc;
}

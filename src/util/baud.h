// The baud-rate codes of the port settings record (wBaudCode): one table for the transports
// that map them and for the settings strings that produce them.
#pragma once

#include <windows.h>

struct RkBaudCode {
    WORD wCode;
    DWORD dwBaud;
};

inline constexpr RkBaudCode kRkBaudCodes[] = {{0, CBR_1200},  {1, CBR_2400},  {2, CBR_4800},
                                              {3, CBR_9600},  {4, CBR_600},   {5, CBR_19200},
                                              {6, CBR_38400}, {7, CBR_57600}, {8, CBR_115200}};

// The rate of a code; a code outside the table gives the transport's own fallback (4800 on
// the serial line, 115200 on an FTDI converter).
constexpr DWORD RkBaudOfCode(WORD code, DWORD fallback) {
    for (const RkBaudCode &b : kRkBaudCodes)
        if (b.wCode == code) return b.dwBaud;
    return fallback;
}

// The code of a rate; false for a rate that has none.
constexpr bool RkCodeOfBaud(DWORD baud, WORD *code) {
    for (const RkBaudCode &b : kRkBaudCodes)
        if (b.dwBaud == baud) {
            *code = b.wCode;
            return true;
        }
    return false;
}

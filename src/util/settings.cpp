// Serial settings strings: mode strings to the codes of the port settings record.
#include <stdio.h>
#include <string.h>

#include "rkuiext.h"
#include "transport/transport.h"
#include "util/baud.h"

// The record is read first and only the four coded fields are replaced, so anything else in it
// survives. 9600 baud, 7 data bits, even parity and two stop bits give wBaudCode 3, wDataBits 0,
// wParity 0 and wStopBits 1.
int TranslateComSettings(const char *text, WORD *pLine) {
    RkDebugOut("ComSettings :%s:\n", text ? text : "");
    if (!text || !pLine) return 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!BuildCommDCBA(text, &dcb)) return 0;
    RkComLine line;
    memcpy(&line, pLine, sizeof line);
    // A rate without a code leaves the caller's wBaudCode as it was.
    RkCodeOfBaud(dcb.BaudRate, &line.wBaudCode);
    line.wDataBits = dcb.ByteSize == 7 ? 0 : 1;
    line.wStopBits = dcb.StopBits == TWOSTOPBITS ? 1 : dcb.StopBits == ONE5STOPBITS ? 2 : 0;
    line.wParity = dcb.Parity == EVENPARITY ? 0 : dcb.Parity == ODDPARITY ? 1 : 2;
    memcpy(pLine, &line, sizeof line);
    return 1;
}

// The result counts from 0: Com1 gives 0, Com16 gives 15, and 0xFFFF means that none was accepted.
WORD GetDefComId(void) {
    for (int n = 0; n < 16; ++n) {
        char mode[32];
        snprintf(mode, sizeof mode, "Com%1d:%s", n + 1, "4800,N,8,1");
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (BuildCommDCBA(mode, &dcb)) return static_cast<WORD>(n);
    }
    return 0xFFFF;
}

// Port settings records and a host module handle for the tests that open ports.
#pragma once

#include <rkcom.h>

namespace rktest {

inline RkComSettings Settings(WORD port, WORD baud = 8, WORD type = 2) {
    RkComSettings s;
    s.wPort = port;
    s.wBaudCode = baud;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = type;
    return s;
}

// A module handle of the test program, for the ports it creates.
inline HINSTANCE Host() {
    static int anchor;
    return reinterpret_cast<HINSTANCE>(&anchor);
}

}  // namespace rktest

// TranslateComSettings cases, shared by the POSIX tests and the Windows host tests under
// Wine (where the system's own BuildCommDCB parses). Plain data: no test framework here.
#pragma once

#include <rkcom.h>

namespace rkcases {

inline constexpr WORD kUntouched = 0x5A5A;  // what the record held before the call

struct SettingsCase {
    const char *text;
    int result;
    WORD baud, data, stop, parity;  // kUntouched: the field was not written
};
inline constexpr SettingsCase kSettingsCases[] = {
    {"19200,E,7,1", 1, 5, 0, 0, 0},
    {"115200,N,8,2", 1, 8, 1, 1, 2},
    {"38400,O,8,1.5", 1, 6, 1, 2, 1},
    {"14400,N,8,1", 1, kUntouched, 1, 0, 2},  // a rate without a code
    {"4800,M,6,1", 1, 2, 1, 0, 2},
    {"9600,S,5,1", 1, 3, 1, 0, 2},
    {"600,n,8,1", 1, 4, 1, 0, 2},
    {"1200,E,7,2", 1, 0, 0, 1, 0},
    {"2400,N,8,1", 1, 1, 1, 0, 2},
    {"57600,N,8,1", 1, 7, 1, 0, 2},
    {"110,N,8,1", 1, kUntouched, 1, 0, 2},
    {"baud=9600 parity=N data=8 stop=1", 1, 3, 1, 0, 2},
    {"baud=19200 parity=e data=7 stop=2", 1, 5, 0, 1, 0},
    {"COM1: 9600,n,8,1", 1, 3, 1, 0, 2},
    {"Com16:4800,N,8,1", 1, 2, 1, 0, 2},
    {"fast", 0, kUntouched, kUntouched, kUntouched, kUntouched},
    {"9600,X,8,1", 0, kUntouched, kUntouched, kUntouched, kUntouched},
    {"9600,N,9,1", 0, kUntouched, kUntouched, kUntouched, kUntouched},
    {"9600,N,4,1", 0, kUntouched, kUntouched, kUntouched, kUntouched},
    {"9600,N,8,3", 0, kUntouched, kUntouched, kUntouched, kUntouched},
};

// GetDefComId: the parser accepts "Com1:4800,N,8,1", so COM1 (0) is proposed.
inline constexpr WORD kDefComId = 0;

}  // namespace rkcases

// One port serving one transport after another: how each transport is opened in the pair
// table, shared by the POSIX tests and the Windows host tests under Wine. Every open needs
// no peer: it succeeds or fails the same way on both builds. Plain data.
//
// The expectation is the same everywhere: what the second transport answers (its open, its
// close) does not depend on what the port served before, so each is compared with the same
// transport on a new port.
#pragma once

#include <rkcom.h>

namespace rkcases {

// The COM port the serial case opens: a pseudo-terminal on both builds (COM1).
inline constexpr WORD kPairLinePort = 0;
// A COM port that exists on neither build (COM20).
inline constexpr WORD kPairMissingPort = 19;

struct PairOpen {
    const char *name;
    WORD type;     // wPhysComm
    WORD port;     // wPort
    WORD fSilent;
};
inline constexpr PairOpen kPairOpens[] = {
    {"serial", RKPHYS_SERIAL, kPairLinePort, 1},
    {"serial, missing line", RKPHYS_SERIAL, kPairMissingPort, 1},
    {"CAN client", RKPHYS_CAN, 5, 1},
    {"modem, silent", RKPHYS_TAPI, 0, 1},
    {"CAN arbiter", RKPHYS_CANARB, 0, 1},
    {"FTDI, no D2XX library", RKPHYS_FTDI, 0, 1},
    // Opening names an address but connects nowhere (127.15.0.x is never listened on).
    {"HTTP", RKPHYS_INET, 127, 1},
    {"USB instrument", RKPHYS_JUSB, 0, 1},
};

inline RkComSettings PairSettings(const PairOpen &o)
{
    RkComSettings s;
    s.wPort = o.port;
    s.wBaudCode = o.type == RKPHYS_INET ? 15 : 8;
    s.wDataBits = o.type == RKPHYS_INET ? 0 : 1;
    s.wStopBits = o.type == RKPHYS_INET ? 1 : 0;
    s.wParity = 2;
    s.wPhysComm = o.type;
    return s;
}

// How the port passes from the first transport to the second.
enum class PairStep {
    ExitFirst,    // InitComm A, ExitComm, InitComm B, ExitComm, destroy
    ReplaceOpen,  // InitComm A, InitComm B (replaces it), ExitComm, destroy
    SelectOnly,   // InitComm A, ExitComm, SetPhysComm B, destroy
};
inline constexpr PairStep kPairSteps[] = {PairStep::ExitFirst, PairStep::ReplaceOpen, PairStep::SelectOnly};
inline const char *PairStepName(PairStep s)
{
    return s == PairStep::ExitFirst ? "close, open next" : s == PairStep::ReplaceOpen ? "open next over it" : "select next, destroy";
}

}  // namespace rkcases

// Case tables of the port control functions, shared by the POSIX tests and the Windows host
// tests under Wine, so that both builds are held to the same expectations. Plain data: no
// test framework here.
#pragma once

#include <rkcom.h>

namespace rkcases {

// SetComFlags(port, flags, value): GetComFlags answers the flags as stored, GetComFlagsExt
// also the value; bits the library does not test come back unchanged.
struct FlagsCase {
    WORD flags;
    WORD value;
};
inline constexpr FlagsCase kFlagsCases[] = {
    {0x0000, 0},
    {0x0001, 1},
    {0x0008, 2000},
    {COMF_RESETCLOCK, 50},
    {COMF_TIMEOUTMSG | 0x0001, 0xFFFF},
    {0x7FF0, 1234},
    {0x7FFF, 1000},
};

// Values of a port that was just created.
inline constexpr WORD kNewFlags = 0;
inline constexpr WORD kNewFlagsValue = 1000;
inline constexpr WORD kNewPollTimeOut = 3000;
inline constexpr WORD kNewPortNo = 65535;  // answer of CSM_GET_PORTNO before any serial open
inline constexpr WORD kNewPhysComm = RKPHYS_SERIAL;

// RkSetComNumTrailingBytesOnPoll and SetPollTimeOut answer the previous value: a series of
// settings and what each call returns, starting from a new port.
struct SetterStep {
    WORD set;
    WORD previous;
};
inline constexpr SetterStep kTrailingSteps[] = {{5, 0}, {7, 5}, {0, 7}, {321, 0}, {1, 321}};
inline constexpr SetterStep kPollTimeOutSteps[] = {{100, kNewPollTimeOut}, {20, 100}, {0xFFFF, 20}, {3000, 0xFFFF}};

// RkMapComPort(arg) on a port whose last serial open was COM(n+1): only the low byte of the
// argument counts. The argument is high | ((n + delta) & 0xFF).
struct MapCase {
    DWORD high;
    int delta;
    bool finds;
};
inline constexpr MapCase kMapCases[] = {
    {0x0000, 0, true},
    {0x0100, 0, true},
    {0xFF00, 0, true},
    {0x12340000, 0, true},
    {0x0000, 1, false},
    {0x0000, -1, false},
    {0x0100, 1, false},
};
inline DWORD MapArg(const MapCase &c, BYTE portNo)
{
    return c.high | static_cast<BYTE>(portNo + c.delta);
}

// SetPhysComm(type) and the type code GetPhysComm reports afterwards. Codes of transports not
// built in select the serial transport.
struct PhysCase {
    WORD type;
    WORD reported;
};
inline constexpr PhysCase kPhysCases[] = {
    {RKPHYS_SERIAL, RKPHYS_SERIAL},
    {0, RKPHYS_SERIAL},
    {3, RKPHYS_SERIAL},
    {999, RKPHYS_SERIAL},
};

}  // namespace rkcases

// The transport table: type code -> factory, class test and name. SetPhysComm, InitComm,
// GetPhysComm and the transport-specific exports all read it (table.cpp says how a
// transport joins).
#pragma once

#include <windows.h>

class TRANSPORT;
struct COMSERVER;

struct RkTransportRow {
    WORD wCode;                             // the wPhysComm type code
    const char *pszName;                    // the class name
    TRANSPORT *(*pfnNew)(COMSERVER *pcs);   // a new, unopened transport; null when out of memory
    bool (*pfnIs)(const TRANSPORT *t);      // the run-time class test
    WORD wOpenFailure;                      // what its Open answers on failure
    bool fBuilt;                            // false: a stand-in whose Open fails, touching nothing
};

// The row of a type code; codes not in the table select the serial transport.
const RkTransportRow &RkTransportByCode(WORD wCode);
// The row whose class test the transport passes first, in the order of the table; null for
// none.
const RkTransportRow *RkTransportOf(const TRANSPORT *t);
// Every row, in the order GetPhysComm tests them.
const RkTransportRow *RkTransportRows(int *count);

// The stand-in for a transport that this build does not have: its Open answers failure and
// touches no line; what an RK_UNBUILT row makes.
TRANSPORT *RkNewUnbuiltTransport(WORD wCode, WORD wFailure);

// Whether t is of the class registered for wCode: what a transport-specific export tests
// before it casts the port's transport (static_cast then suffices).
inline bool RkTransportIs(const TRANSPORT *t, WORD wCode) { return t && RkTransportByCode(wCode).pfnIs(t); }

// Case tables of the message-pumping waits, shared by the POSIX tests and the Windows host
// tests under Wine. Plain data: no test framework here.
#pragma once

#include <rkcom.h>

namespace rkcases {

// WaitPelmiraMessageTimed(port, second, M, timeOut) after message M (or another number) was
// posted to one of the thread's windows before the call.
enum class PostTo { Nothing, Second, Port, Third };
struct PumpCase {
    const char *what;
    PostTo to;
    bool sameNumber;  // the posted message is M itself (else M + 1)
    bool nullSecond;  // the wait is given no second window
    DWORD timeOut;
    WORD result;
    bool stillQueued;  // the posted message is still in the queue afterwards
};
inline constexpr PumpCase kPumpCases[] = {
    {"M posted to the second window ends the wait", PostTo::Second, true, false, 3000, 1, false},
    {"M posted to the port window ends the wait", PostTo::Port, true, false, 3000, 1, false},
    {"with no second window, M posted to any window of the thread ends it", PostTo::Third, true, true, 3000, 1, false},
    {"M posted to a third window does not end it and stays queued", PostTo::Third, true, false, 300, 0, true},
    {"another message number does not end it, and is dispatched", PostTo::Second, false, false, 300, 0, false},
    {"nothing posted: time-out", PostTo::Nothing, true, false, 300, 0, false},
    {"time-out 0 returns 0 at once, even with M waiting", PostTo::Second, true, false, 0, 0, true},
};

// WaitWithMessageLoop(event, timeOut).
struct ObjectWaitCase {
    const char *what;
    bool signalledBefore;  // set before the call
    bool setByMessage;     // set by the handler of a message posted before the call
    DWORD timeOut;
    DWORD result;
    DWORD minMs, maxMs;  // bounds of the time the call took (generous)
};
inline constexpr ObjectWaitCase kObjectWaitCases[] = {
    {"signalled object: 0 at once", true, false, 1000, WAIT_OBJECT_0, 0, 500},
    {"unsignalled, time-out 0: 258 at once", false, false, 0, WAIT_TIMEOUT, 0, 500},
    {"unsignalled, time-out 200: 258 after the time", false, false, 200, WAIT_TIMEOUT, 150, 2000},
    {"set while messages are dispatched: 0", false, true, 3000, WAIT_OBJECT_0, 0, 1500},
};

}  // namespace rkcases

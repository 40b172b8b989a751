// Modem calls in the rkcom command: ports named modem:NUMBER dial NUMBER on the modem line
// the registry names (rktapi's "Line"); the demo's modem step against the simulated modem.
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "modem.h"
#include "rksim/sim.hpp"
#include "rktapi.h"
#include "tool.h"

namespace rkt {

// Dials a number through the library's modem support and keeps the call for as long as a ModemCall
// object lives. dial sets the number, opens the caller's port window as a modem port and records
// the window on success; the destructor then hangs up and clears the number. The number is set
// apart from the port, so it must be in place before InitComm and be cleared after a failure. The
// demo step makes such a call to a simulated modem and checks both the echo and the hang-up.
bool isModemName(const std::string &arg) { return strncasecmp(arg.c_str(), "modem:", 6) == 0; }

void ModemCall::dial(HWND port, const std::string &name) {
    // Relies on isModemName having matched, so the 6 characters of "modem:" are there to drop.
    std::string number = name.substr(6);
    if (number.empty()) throw UsageError("modem:NUMBER needs the number to dial");
    if (!InitializeTAPI(0))
        throw Failure("no modem line: the registry value \"Line\" under "
                      "HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rktapi names none");
    RkTapiSetNumber(number.c_str());
    RkComSettings s;
    s.wPort = s.wBaudCode = s.wDataBits = s.wStopBits = s.wParity = 0;
    s.wPhysComm = RKPHYS_TAPI;
    // Not silent: only then is the number dialled; the open pumps this thread's messages.
    WORD r = InitComm(port, &s, 0);
    if (r != 0) {
        RkTapiSetNumber(nullptr);
        throw Failure("no connection to " + name +
                      " (busy, no carrier or dial tone, no answer, a number that is not a dial string, or "
                      "no CONNECT in time; RKCOM_LOG=stderr tells which)");
    }
    // Set after a successful open and not before: a dial that threw leaves it null, and the
    // destructor then closes nothing.
    port_ = port;
}

ModemCall::~ModemCall() {
    if (port_) ExitComm(port_);
    if (port_) RkTapiSetNumber(nullptr);
}

std::string demoModem(bool verbose) {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.modem.enabled = true;
    c.modem.guard_ms = 200;
    c.verbose = verbose;
    rksim::Simulator sim(c);
    try {
        sim.open_pty();
        sim.start();
    } catch (const std::exception &e) {
        throw Failure(std::string("cannot start the simulated modem: ") + e.what());
    }
    TempDir dir;
    // Keeps the current registry text and adds the simulator's terminal as the line. The dword c8
    // is 200, the same guard time as guard_ms above, so the two sides agree.
    TempRegistry reg(dir, currentRegistryText(),
                     "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rktapi]\r\n\"Line\"=\"" + sim.slave_path() +
                         "\"\r\n\"GuardTime\"=dword:000000c8\r\n");
    ClientWindow client;
    Port port(&client, nullptr);
    auto t0 = Clock::now();
    std::string detail;
    {
        ModemCall call;
        call.dial(port.hwnd(), "modem:5551234");
        double connectMs = msSince(t0);
        SetLogComm(port.hwnd(), 1, 0);
        std::vector<BYTE> req(200), answer(400);
        // 7 is odd and there are fewer than 256 bytes, so no value repeats (byte 36 is 255, byte
        // 37 is 6) and a misplaced byte fails the comparison.
        for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<BYTE>(i * 7 + 3);
        LONG n = -1;
        HWND h = port.hwnd();
        BYTE *ans = answer.data();
        const BYTE *rq = req.data();
        bool ended = runPumping(40000, [&, h, ans, rq] { n = RkSimpleDataGet2(h, 0, rq, 200, ans, 400, 5000, nullptr, 0); });
        // The worker still holds references to this frame's buffers, so the process ends here
        // instead of unwinding them.
        if (!ended) abandon("the request over the modem call did not return");
        if (n != 200 || !std::equal(req.begin(), req.end(), answer.begin()))
            throw Failure("framed request over the call answered " + std::to_string(static_cast<long>(n)));
        char d[160];
        snprintf(d, sizeof d, "dialled 5551234 on %s, CONNECT after %.0f ms, 200-byte framed request echoed",
                 sim.slave_path().c_str(), connectMs);
        detail = d;
    }
    // The block above has ended, so ModemCall's destructor has already closed the port; this waits
    // for the simulator to notice.
    if (!sim.wait_until([](const rksim::Stats &s) { return !s.online; }, std::chrono::milliseconds(5000)))
        throw Failure("the simulated modem was not hung up");
    return detail + ", hung up";
}

}  // namespace rkt

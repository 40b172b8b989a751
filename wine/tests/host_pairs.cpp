// One port serving one transport after another, under Wine: whatever the first left behind
// (a USB instrument's close leaves the port marked open), the second opens and closes as on
// a new port, and no close calls into the FTDI driver library this prefix does not have.
//
// Needs the prefix made by wine/run.sh: COM1 a pseudo-terminal, no COM20.
#include "peer.h"

#include <rkcom.h>

#include "transport_pairs_cases.h"

using wt::check;

namespace {

struct Seen {
    WORD open, exit;
};

Seen OpenAndClose(HWND h, const rkcases::PairOpen &o)
{
    RkComSettings s = rkcases::PairSettings(o);
    Seen seen;
    seen.open = InitComm(h, &s, o.fSilent);
    seen.exit = ExitComm(h);
    return seen;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    HINSTANCE self = GetModuleHandleA(nullptr);
    for (const auto &b : rkcases::kPairOpens) {
        HWND fresh = CreateCommServerWindow(self, nullptr);
        if (!check(fresh != nullptr, "port for %s", b.name))
            return wt::summary();
        const Seen expected = OpenAndClose(fresh, b);
        DestroyWindow(fresh);
        int wrong = 0;
        for (const auto &a : rkcases::kPairOpens) {
            for (rkcases::PairStep step : rkcases::kPairSteps) {
                HWND h = CreateCommServerWindow(self, nullptr);
                RkComSettings first = rkcases::PairSettings(a);
                InitComm(h, &first, a.fSilent);
                if (step != rkcases::PairStep::ReplaceOpen)
                    ExitComm(h);
                if (step == rkcases::PairStep::SelectOnly) {
                    if (SetPhysComm(h, b.type) != 1 || GetPhysComm(h) != b.type) {
                        ++wrong;
                        check(false, "%s -> %s: %s", a.name, b.name, rkcases::PairStepName(step));
                    }
                } else {
                    Seen seen = OpenAndClose(h, b);
                    if (seen.open != expected.open || seen.exit != expected.exit) {
                        ++wrong;
                        check(false, "%s -> %s: %s: open %u exit %u, on a new port open %u exit %u", a.name, b.name,
                              rkcases::PairStepName(step), seen.open, seen.exit, expected.open, expected.exit);
                    }
                }
                DestroyWindow(h);
            }
        }
        check(wrong == 0, "after every transport, %s opens (%u) and closes (%u) as on a new port", b.name,
              expected.open, expected.exit);
    }
    // Nothing was left holding the line.
    HWND h = CreateCommServerWindow(self, nullptr);
    RkComSettings s = rkcases::PairSettings(rkcases::kPairOpens[0]);
    check(InitComm(h, &s, 1) == 0 && ExitComm(h) == 1, "COM1 opens and closes after the table");
    DestroyWindow(h);
    return wt::summary();
}

// The serial settings helpers under Wine, where the system's own BuildCommDCB parses: the
// same cases as the POSIX build's parser must meet.
#include "peer.h"

#include <rkcom.h>

#include "settings_cases.h"

using wt::check;

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (const auto &c : rkcases::kSettingsCases) {
        RkComSettings s;
        s.wPort = 7;
        s.wBaudCode = s.wDataBits = s.wStopBits = s.wParity = rkcases::kUntouched;
        int r = TranslateComSettings(c.text, &s.wPort);
        check(r == c.result && s.wBaudCode == c.baud && s.wDataBits == c.data && s.wStopBits == c.stop &&
                  s.wParity == c.parity && s.wPort == 7 && s.dwSize == 16 && s.wPhysComm == 2,
              "TranslateComSettings(\"%s\"): %d, %#x %#x %#x %#x", c.text, r, s.wBaudCode, s.wDataBits, s.wStopBits,
              s.wParity);
    }
    check(GetDefComId() == rkcases::kDefComId, "GetDefComId proposes COM1 (%u)", GetDefComId());
    return wt::summary();
}

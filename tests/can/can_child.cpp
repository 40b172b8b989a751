// The other process of the two-process test: BUSPORT CLIENTID ROUNDS. Puts and gets a
// pattern through rkcom on its own port; exit 0 when every round came back exact.
#include <rkcom.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "can_fixture.h"

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    rktest::RegFile reg(cantest::CanReg(std::string("virtual:") + argv[1]));
    HWND h = CreateCommServerWindow(nullptr, nullptr);
    RkComSettings s;
    s.wPort = WORD(atoi(argv[2]));
    s.wPhysComm = RKPHYS_CAN;
    if (InitComm(h, &s, 1) != 1) return 3;
    int rounds = atoi(argv[3]);
    for (int i = 0; i < rounds; i++) {
        auto data = cantest::Pattern(4095, 2000 + i);
        std::vector<std::uint8_t> got(4095);
        if (RkCanDataPut(h, 0x2100, 0, data.data(), data.size(), 5000) != 4095) return 4;
        if (RkCanDataGet(h, 0x2100, 0, got.data(), got.size(), 5000, nullptr, 0) != 4095 || got != data) return 5;
    }
    ExitComm(h);
    DestroyWindow(h);
    return 0;
}

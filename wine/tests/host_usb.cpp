// USB instruments under Wine: rkcom.dll loads our WDAPI1020.dll, which reaches the simulated
// instruments of "rksim usb" (RKCOM_USBSIM names it; wine/run.sh starts it with instrument
// 4711, chunk 64, and 4712, chunk 16; "ID?" is answered "RK-USB" and "PUT" with nothing).
#include "peer.h"

#include <rkcom.h>

#include <string>
#include <vector>

using wt::check;

namespace {

// Exercises the USB transport through two port windows: opening by serial number, requests and
// answers, enumeration, then the lock shared between ports. The steps build on each other, since
// port a stays open from its first VeskInitCom while port b is opened, refused and opened again
// before the lock is tried. Collect and TakeLock report back through structs on main's stack.
struct Listed {
    std::vector<std::string> serials;
};

int CALLBACK Collect(DWORD index, const char *serial, DWORD *reserved, void *user)
{
    static_cast<Listed *>(user)->serials.push_back(serial);
    return *reserved == 0;
}

struct Holder {
    HWND port;
    HANDLE entered;
};

DWORD WINAPI TakeLock(LPVOID p)
{
    auto *h = static_cast<Holder *>(p);
    RkEnterComSection(h->port);
    SetEvent(h->entered);
    RkLeaveComSection(h->port);
    return 0;
}

}  // namespace

int main()
{
    const WCHAR empty[] = {0};
    HWND a = CreateCommServerWindow(nullptr, nullptr);
    HWND b = CreateCommServerWindow(nullptr, nullptr);
    check(a && b, "two ports");

    check(VeskInitCom(a, 0, empty) == 1, "VeskInitCom serial 0 opens the first instrument");
    check(GetPhysComm(a) == RKPHYS_JUSB, "the port is on the USB transport");
    BYTE ans[64] = {};
    LONG n = RkSimpleDataGet2(a, 0, reinterpret_cast<const BYTE *>("ID?"), 3, ans, sizeof ans, 3000, nullptr, 0);
    check(n == 6 && std::string(reinterpret_cast<char *>(ans), 6) == "RK-USB", "request answered (%ld)", n);

    check(VeskInitCom(b, 4712, nullptr) == 1, "VeskInitCom by serial number");
    std::vector<BYTE> big(300), back(512);
    // The pattern steps by 7 modulo 256 (1, 8, 15, ... 253, 4), so no value recurs within 256
    // bytes and a lost or swapped chunk shows in the comparison. 300 bytes make 18 chunks of 16
    // and a last one of 12.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<BYTE>(i * 7 + 1);
    n = RkSimpleDataGet2(b, 0, big.data(), DWORD(big.size()), back.data(), DWORD(back.size()), 3000, nullptr, 0);
    check(n == 300 && std::equal(big.begin(), big.end(), back.begin()), "300 bytes in chunks of 16 echoed (%ld)", n);
    check(VeskInitCom(b, 4713, nullptr) == 0xFFFF, "an absent serial number opens nothing");
    check(RkDataPut(a, "PUT", 3, nullptr, 0, 3000) == 0, "RkDataPut with an empty status answer");
    check(RkDataPut(a, "ID?", 3, nullptr, 0, 3000) == -1, "RkDataPut refused by a nonzero answer");

    Listed l;
    check(RkJUsbEnumClients(a, Collect, &l) == 1, "RkJUsbEnumClients returns 1");
    check(l.serials.size() == 2 && l.serials[0] == "4711" && l.serials[1] == "4712", "both instruments listed");
    check(RkRegisterJusbDeviceNotification(a) == 0 && RkUnregisterJusbDeviceNotification() == 0,
          "notification registration");

    // The machine-wide lock: while port a holds it, port b's lock waits.
    VeskInitCom(b, 0, empty);
    Holder h{b, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    RkEnterComSection(a);
    HANDLE t = CreateThread(nullptr, 0, TakeLock, &h, 0, nullptr);
    // TakeLock sets the event only after entering the section, so a signal here would mean both
    // ports hold the lock. A thread slow to start would time out too; the later wait proves that
    // it arrives.
    check(WaitForSingleObject(h.entered, 300) == WAIT_TIMEOUT, "a second port waits for the shared lock");
    RkLeaveComSection(a);
    check(WaitForSingleObject(h.entered, 10000) == WAIT_OBJECT_0, "and gets it once it is free");
    // The thread still uses h and port b after setting the event, so it is joined before either
    // goes away.
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    CloseHandle(h.entered);

    DestroyWindow(a);
    DestroyWindow(b);
    return wt::summary();
}

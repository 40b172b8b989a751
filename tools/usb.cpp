// USB instruments in the rkcom command: ports named usb:SERIAL (usb:0 the first attached),
// the USB part of list, and the demo's step against a simulated instrument.
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "rksim/usb.hpp"
#include "tool.h"
#include "wdu.h"

namespace rkt {

namespace {

// Runs requests against USB instruments and lists the attached ones. usbRequest and demoUsb each
// hold a UsbPort while they work: building it opens the instrument behind a window handle, the Rk
// calls take that handle, and leaving the scope closes it. listUsb opens no port; it registers
// with the USB driver itself, and the callback Listed::attach fills a shared record under a mutex
// while listUsb waits on its condition variable.
struct UsbPort {
    explicit UsbPort(LONG serial, const std::string &name) {
        hwnd = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
        if (!hwnd) throw Failure("cannot create a port window");
        // The destructor does not run for an object whose constructor throws, so the window has to
        // be destroyed by hand here.
        if (VeskInitCom(hwnd, serial, nullptr) != 1) {
            DestroyWindow(hwnd);
            throw Failure("no USB instrument " + name + " attached (see 'rkcom list')");
        }
    }
    ~UsbPort() {
        ExitComm(hwnd);
        DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
};

// The suite's instrument ids as the library reads them: registry values "usbvid" and
// "usbpid", else 1209 and 7232.
void suiteIds(WORD *vid, WORD *pid) {
    *vid = 0x1209;
    *pid = 0x7232;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quendal\\pelmira\\rkcom", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (auto [name, out] : {std::pair<const char *, WORD *>{"usbvid", vid}, {"usbpid", pid}}) {
        // cb goes in as the buffer size and comes back as the stored size, so each value needs it
        // set afresh. A missing value, another type, zero or a number above 0xFFFF leaves the
        // default.
        DWORD v = 0, cb = sizeof v, type = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &cb) == ERROR_SUCCESS &&
            type == REG_DWORD && v && v <= 0xFFFF)
            *out = static_cast<WORD>(v);
    }
    RegCloseKey(key);
}

struct Listed {
    std::mutex m;
    std::condition_variable cv;
    unsigned reports = 0;
    std::vector<std::string> lines;
    static BOOL attach(WDU_DEVICE_HANDLE h, WDU_DEVICE *d, PVOID user) {
        auto *l = static_cast<Listed *>(user);
        BYTE buf[22] = {};
        DWORD got = 0;
        WDU_GetStringDesc(h, d->Descriptor.iSerialNumber, buf, 20, 0x0049, &got);
        std::string serial;
        // Characters arrive as two bytes and the low one is kept, so 8 bytes give 4 characters. If
        // got stays 0, the serial column is blank.
        for (DWORD i = 0; i + 1 < got; i += 2) serial += static_cast<char>(buf[i]);
        BYTE in = 0, out = 0;
        WDU_CONFIGURATION *c = d->pActiveConfig;
        if (c && c->dwNumInterfaces) {
            WDU_ALTERNATE_SETTING *as = c->pInterfaces[0].pActiveAltSetting;
            for (BYTE i = 0; as && i < as->Descriptor.bNumEndpoints; ++i) {
                const WDU_ENDPOINT_DESCRIPTOR &ep = as->pEndpointDescriptors[i];
                // Transfer type 2 is bulk, and the top address bit marks the direction towards the
                // host: 0x81 sets in, 0x02 sets out. A direction without a bulk endpoint prints as
                // 00; with several, the last one wins.
                if (ep.bmAttributes == 2) (ep.bEndpointAddress & 0x80 ? in : out) = ep.bEndpointAddress;
            }
        }
        char line[160];
        snprintf(line, sizeof line, "  usb:%-12s %04x:%04x  bulk in %02x, out %02x", serial.c_str(),
                 d->Descriptor.idVendor, d->Descriptor.idProduct, in, out);
        std::lock_guard<std::mutex> g(l->m);
        l->lines.push_back(line);
        ++l->reports;
        l->cv.notify_all();
        return FALSE;  // only looked at
    }
};

}  // namespace

bool isUsbName(const std::string &arg) { return arg.compare(0, 4, "usb:") == 0; }

int usbRequest(const std::string &name, const std::string &data, DWORD timeout, DWORD cap, const Args &a) {
    if (a.has("--sys") || a.has("--text") || a.has("--framed") || a.has("--object"))
        throw UsageError("--framed, --text, --sys and --object are not for USB instruments");
    if (data.empty()) throw UsageError("a USB request needs DATA");
    // Relies on name having passed isUsbName, since substr(4) just cuts the prefix off; an empty
    // rest is refused by parseNumber.
    LONG serial = static_cast<LONG>(parseNumber("SERIAL", name.substr(4), 0, 0x7FFFFFFF));
    UsbPort port(serial, name);
    std::vector<unsigned char> answer(cap);
    LONG r = RkSimpleDataGet2(port.hwnd, 0, reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(data.size()),
                              answer.data(), cap, timeout, nullptr, 0);
    if (r < 0) throw Failure("the request to " + name + " failed (RKCOM_LOG=stderr tells which transfer)");
    printAnswer(answer.data(), static_cast<size_t>(r), a);
    return kExitOk;
}

void listUsb() {
    WORD vid, pid;
    suiteIds(&vid, &pid);
    Listed l;
    WDU_MATCH_TABLE mt{};
    mt.wVendorId = vid;
    mt.wProductId = pid;
    // The callback receives the address of l, so l has to outlive the registration that WDU_Uninit
    // ends.
    WDU_EVENT_TABLE et{&Listed::attach, nullptr, nullptr, &l};
    WDU_DRIVER_HANDLE drv = nullptr;
    DWORD st = WDU_Init(&drv, &mt, 1, &et, 1);
    if (st != 0) {
        printf("USB instruments (%04x:%04x): the USB stack is not reachable (status %lx)\n", vid, pid,
               static_cast<unsigned long>(st));
        return;
    }
    // As the library waits: the first report within 950 ms, each further one within 150 ms.
    {
        std::unique_lock<std::mutex> g(l.m);
        unsigned seen = 0;
        auto wait = std::chrono::milliseconds(950);
        // The predicate is tested before sleeping, so reports made before this point count. With
        // reports at 10 ms and 40 ms, seen goes to 1, then 2, and the loop ends at about 190 ms;
        // with none it ends after 950 ms.
        while (l.cv.wait_for(g, wait, [&] { return l.reports > seen; })) {
            seen = l.reports;
            wait = std::chrono::milliseconds(150);
        }
    }
    // The lock is released by now, so a callback still under way can finish. After this the lines
    // are read without it.
    WDU_Uninit(drv);
    printf("USB instruments (%04x:%04x):%s\n", vid, pid, l.lines.empty() ? " none" : "");
    for (auto &s : l.lines) printf("%s\n", s.c_str());
}

std::string demoUsb(bool verbose) {
    rksim::UsbBus bus;
    if (!bus.start()) throw Failure("cannot start the simulated USB instrument");
    rksim::UsbInstrumentConfig cfg;
    cfg.serial = "4711";
    cfg.chunk = 64;
    cfg.answers["ID?"] = "RKSIM-USB,1.0";
    cfg.answers[std::string("PUT") + std::string(4, 'd')] = "";
    auto id = bus.attach(cfg);
    const char *old = getenv("RKCOM_USBSIM");
    // A later setenv may invalidate the text getenv returned, hence the copy; old then just tells
    // an unset variable from an empty one.
    std::string saved = old ? old : "";
    setenv("RKCOM_USBSIM", bus.address().c_str(), 1);
    std::string result;
    // The port lives inside the try block, so it is closed before either path restores
    // RKCOM_USBSIM; bus, declared outside, outlives it.
    try {
        UsbPort port(4711, "usb:4711");
        BYTE answer[64];
        LONG n = RkSimpleDataGet2(port.hwnd, 0, reinterpret_cast<const BYTE *>("ID?"), 3, answer, sizeof answer, 5000,
                                  nullptr, 0);
        if (n < 0) throw Failure("the request ID? to usb:4711 failed");
        std::string got(reinterpret_cast<char *>(answer), static_cast<size_t>(n));
        if (got != "RKSIM-USB,1.0") throw Failure("ID? answered " + quoted(got));
        BYTE data[4] = {'d', 'd', 'd', 'd'};
        int put = RkDataPut(port.hwnd, "PUT", 3, data, sizeof data, 5000);
        if (put != 0) throw Failure("RkDataPut answered " + std::to_string(put));
        if (verbose)
            for (auto &r : bus.requests(id)) printf("   instrument: request %s\n", quoted(r).c_str());
        result = "instrument usb:4711 at " + bus.address() + ": ID? answered " + quoted(got) + ", 7 bytes put";
    } catch (...) {
        if (old) setenv("RKCOM_USBSIM", saved.c_str(), 1);
        else unsetenv("RKCOM_USBSIM");
        throw;
    }
    if (old) setenv("RKCOM_USBSIM", saved.c_str(), 1);
    else unsetenv("RKCOM_USBSIM");
    return result;
}

}  // namespace rkt

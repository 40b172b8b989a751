// USB instruments in the rkcom command: ports named usb:SERIAL (usb:0 the first attached),
// the USB part of list, and the demo's step against a simulated instrument.
#include <dirent.h>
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
    std::vector<UsbInstrument> found;
    static BOOL attach(WDU_DEVICE_HANDLE h, WDU_DEVICE *d, PVOID user) {
        auto *l = static_cast<Listed *>(user);
        BYTE buf[22] = {};
        DWORD got = 0;
        WDU_GetStringDesc(h, d->Descriptor.iSerialNumber, buf, 20, 0x0049, &got);
        std::string serial;
        for (DWORD i = 0; i + 1 < got; i += 2) serial += static_cast<char>(buf[i]);
        BYTE in = 0, out = 0;
        WDU_CONFIGURATION *c = d->pActiveConfig;
        if (c && c->dwNumInterfaces) {
            WDU_ALTERNATE_SETTING *as = c->pInterfaces[0].pActiveAltSetting;
            for (BYTE i = 0; as && i < as->Descriptor.bNumEndpoints; ++i) {
                const WDU_ENDPOINT_DESCRIPTOR &ep = as->pEndpointDescriptors[i];
                if (ep.bmAttributes == 2) (ep.bEndpointAddress & 0x80 ? in : out) = ep.bEndpointAddress;
            }
        }
        std::lock_guard<std::mutex> g(l->m);
        l->found.push_back({serial, d->Descriptor.idVendor, d->Descriptor.idProduct, in, out});
        ++l->reports;
        l->cv.notify_all();
        return FALSE;  // only looked at
    }
};

// Whether the kernel lists a USB device with these ids (sysfs), so that the listing need not
// wait for reports that cannot come.
bool usbIdsPresent(WORD vid, WORD pid) {
    const char *root = getenv("RKCOM_FTDI_SYSFS");
    std::string dir = std::string(root && *root ? root : "/sys") + "/bus/usb/devices";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    auto hex = [](const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        unsigned v = 0x10000;
        if (f) {
            if (fscanf(f, "%x", &v) != 1) v = 0x10000;
            fclose(f);
        }
        return v;
    };
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dev = dir + "/" + e->d_name;
        if (hex(dev + "/idVendor") == vid && hex(dev + "/idProduct") == pid) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Simulated instruments named (the driver library's setting "usbsim", or RKCOM_USBSIM).
bool usbSimulatorNamed() {
    const char *e = getenv("RKCOM_USBSIM");
    if (e && *e) return true;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RKCOM_REG_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char buf[256] = {};
    DWORD cb = sizeof buf - 1, type = 0;
    bool named = RegQueryValueExA(key, "usbsim", nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb) == ERROR_SUCCESS &&
                 type == REG_SZ && buf[0];
    RegCloseKey(key);
    return named;
}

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

UsbListing listUsb() {
    UsbListing out;
    WORD vid, pid;
    suiteIds(&vid, &pid);
    out.vid = vid;
    out.pid = pid;
    // Nothing with the suite's ids attached and no simulator: no report can come, and the
    // driver library's wait for the first one would hold the listing up for a second.
    if (!usbSimulatorNamed() && !usbIdsPresent(vid, pid)) return out;
    Listed l;
    WDU_MATCH_TABLE mt{};
    mt.wVendorId = vid;
    mt.wProductId = pid;
    WDU_EVENT_TABLE et{&Listed::attach, nullptr, nullptr, &l};
    WDU_DRIVER_HANDLE drv = nullptr;
    DWORD st = WDU_Init(&drv, &mt, 1, &et, 1);
    if (st != 0) {
        out.reachable = false;
        out.status = st;
        return out;
    }
    // As the library waits: the first report within 950 ms, each further one within 150 ms.
    {
        std::unique_lock<std::mutex> g(l.m);
        unsigned seen = 0;
        auto wait = std::chrono::milliseconds(950);
        while (l.cv.wait_for(g, wait, [&] { return l.reports > seen; })) {
            seen = l.reports;
            wait = std::chrono::milliseconds(150);
        }
    }
    WDU_Uninit(drv);
    std::lock_guard<std::mutex> g(l.m);
    out.found = l.found;
    return out;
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

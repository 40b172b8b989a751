// The WDU_ calls: sessions, their report thread, device handles, and the dispatch of
// transfers to the session's backend.
#include <stdlib.h>
#include <string.h>

#include <map>

#include "internal.h"

namespace wdu {

// ---- descriptors ----------------------------------------------------------------------

bool DeviceInfo::parse(const Bytes &dd, const Bytes &cd) {
    // Descriptors open with a length byte and a type byte: type 1 is the device, 2 the
    // configuration, 4 an interface, 5 an endpoint. Call parse once, on a fresh object: nothing
    // clears alts or eps, so a second call would append to the first result.
    if (dd.size() < sizeof(WDU_DEVICE_DESCRIPTOR) || dd[1] != 1) return false;
    memcpy(&dev.Descriptor, dd.data(), sizeof(WDU_DEVICE_DESCRIPTOR));
    if (cd.size() < sizeof(WDU_CONFIGURATION_DESCRIPTOR) || cd[1] != 2) return false;
    memcpy(&config.Descriptor, cd.data(), sizeof(WDU_CONFIGURATION_DESCRIPTOR));
    // Interfaces in order of first appearance; each interface descriptor starts an alternate
    // setting, each endpoint descriptor joins the setting before it.
    std::vector<BYTE> numbers;
    // Runs parallel to eps: entry i tells which alternate setting owns eps[i]. Indexes are kept
    // instead of pointers because alts and its inner vectors still grow and may move their
    // elements.
    std::vector<std::pair<size_t, size_t>> altOf;  // (interface slot, alternate slot) per eps entry
    long curIf = -1, curAlt = -1;
    size_t pos = cd[0];
    // The walk ends at the shorter of the bytes received and the length the descriptor claims.
    // With 32 for both, a 9-byte configuration is skipped, an interface is read at 9, endpoints at
    // 18 and 25, and pos stops at 32.
    size_t end = std::min<size_t>(cd.size(), config.Descriptor.wTotalLength);
    while (pos + 2 <= end) {
        BYTE len = cd[pos], type = cd[pos + 1];
        // A length of zero would loop for ever, and a descriptor that runs past the end can't be
        // read whole. Both end the walk, but what was found before is kept and parse still
        // succeeds.
        if (len < 2 || pos + len > end) break;
        if (type == 4 && len >= sizeof(WDU_INTERFACE_DESCRIPTOR)) {
            WDU_INTERFACE_DESCRIPTOR id;
            memcpy(&id, &cd[pos], sizeof id);
            // A known interface number adds a setting to its slot, a new one opens a slot.
            // Interface numbers 0, 1, 1 give two slots, with one and two settings.
            size_t slot = 0;
            while (slot < numbers.size() && numbers[slot] != id.bInterfaceNumber) ++slot;
            if (slot == numbers.size()) {
                numbers.push_back(id.bInterfaceNumber);
                alts.emplace_back();
            }
            WDU_ALTERNATE_SETTING as{};
            as.Descriptor = id;
            alts[slot].push_back(as);
            eps.emplace_back();
            curIf = long(slot);
            curAlt = long(alts[slot].size() - 1);
            altOf.push_back({slot, size_t(curAlt)});
        } else if (type == 5 && len >= 7 && curIf >= 0) {
            // Seven bytes are taken even from a longer endpoint descriptor; what lies beyond them
            // in the structure stays zero. An endpoint ahead of the first interface has no setting
            // to join, so the curIf test passes it over.
            WDU_ENDPOINT_DESCRIPTOR ed{};
            memcpy(&ed, &cd[pos], 7);
            eps.back().push_back(ed);
        }
        pos += len;
    }
    // Only what is really there is counted: bNumEndpoints is the number of descriptors found.
    for (size_t i = 0; i < eps.size(); ++i) {
        // Pointers are taken only now that the vectors have stopped growing; earlier ones could
        // have been left dangling. Some point into this object itself, so a filled DeviceInfo must
        // not be copied or moved. Session::deliver keeps it behind a unique_ptr.
        auto &as = alts[altOf[i].first][altOf[i].second];
        as.Descriptor.bNumEndpoints = BYTE(eps[i].size());
        as.pEndpointDescriptors = eps[i].empty() ? nullptr : eps[i].data();
    }
    ifaces.resize(alts.size());
    for (size_t i = 0; i < alts.size(); ++i) {
        ifaces[i].pAlternateSettings = alts[i].data();
        ifaces[i].dwNumAltSettings = DWORD(alts[i].size());
        ifaces[i].pActiveAltSetting = alts[i].data();
    }
    config.dwNumInterfaces = DWORD(ifaces.size());
    config.pInterfaces = ifaces.empty() ? nullptr : ifaces.data();
    dev.dwNumConfigs = 1;
    dev.pConfigs = &config;
    dev.pActiveConfig = &config;
    return true;
}

// ---- handles ---------------------------------------------------------------------------

namespace {
std::mutex gHandleMu;
std::map<uintptr_t, HandleTarget> gHandles;
uintptr_t gNextHandle = 0x1000;
}  // namespace

// The table's reference keeps the session alive while the handle is listed. Numbers count up and
// aren't reused after a removal unless the counter wraps, and the wrap skips zero so that no
// handle is null.
WDU_DEVICE_HANDLE handleAdd(const std::shared_ptr<Session> &s, DevId dev) {
    std::lock_guard<std::mutex> g(gHandleMu);
    uintptr_t h = gNextHandle++;
    if (gNextHandle == 0) gNextHandle = 0x1000;
    gHandles[h] = HandleTarget{s, dev};
    return reinterpret_cast<WDU_DEVICE_HANDLE>(h);
}

void handleRemove(WDU_DEVICE_HANDLE h) {
    // Dropping the last reference runs ~Session and with it stop, which joins threads and can call
    // handleRemove again. Under gHandleMu that would lock the same mutex twice.
    HandleTarget t;
    {
        std::lock_guard<std::mutex> g(gHandleMu);
        auto it = gHandles.find(reinterpret_cast<uintptr_t>(h));
        if (it == gHandles.end()) return;
        t = std::move(it->second);
        gHandles.erase(it);
    }
    // t (and perhaps the session) goes outside the lock.
}

// Gives the caller its own reference to the session, so a handleRemove on another thread can't
// destroy it in the middle of a call.
bool handleFind(WDU_DEVICE_HANDLE h, HandleTarget &out) {
    std::lock_guard<std::mutex> g(gHandleMu);
    auto it = gHandles.find(reinterpret_cast<uintptr_t>(h));
    if (it == gHandles.end()) return false;
    out = it->second;
    return true;
}

// ---- settings --------------------------------------------------------------------------

bool regString(const char *name, std::string &out) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quendal\\pelmira\\rkcom", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buf[256];
    // One byte is held back for the terminator, since a registry string may be stored without one.
    // A value over 255 bytes fails the query and gives false, as a missing one does.
    DWORD type = 0, cb = sizeof buf - 1;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return false;
    buf[cb < sizeof buf ? cb : sizeof buf - 1] = 0;
    out = buf;
    return true;
}

// A non-empty registry value wins over the environment variable. An empty result makes
// Session::start choose the USB backend.
std::string simAddress() {
    std::string a;
    if (regString("usbsim", a) && !a.empty()) return a;
    const char *e = getenv("RKCOM_USBSIM");
    return e ? e : "";
}

// ---- sessions --------------------------------------------------------------------------

Session::Session(const WDU_MATCH_TABLE *tables, DWORD n, const WDU_EVENT_TABLE &events)
    : tables_(tables, tables + n), events_(events) {}

// stop may have run before. A second run finds the thread joined and attached_ empty, so nothing
// is undone twice.
Session::~Session() { stop(); }

DWORD Session::start() {
    std::string sim = simAddress();
    backend_ = sim.empty() ? makeUsbBackend(this) : makeSimBackend(this, sim);
    if (!backend_) return WD_NO_BACKEND;
    // The callback thread is up before the backend starts, so attach callbacks can run before
    // start returns. A backend that fails to start therefore has to go through stop, which joins
    // the thread.
    thread_ = std::thread([this] { run(); });
    DWORD st = backend_->start();
    if (st != WD_STATUS_SUCCESS) stop();
    return st;
}

void Session::stop() {
    // The order matters: first the backend, so that no more reports come, then the queue and the
    // callback thread, and only then attached_, which that thread owns while it runs. An event in
    // delivery is finished, queued ones are dropped, and devices still attached get no detach
    // callback.
    if (backend_) backend_->stop();
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto &a : attached_) handleRemove(a.handle);
    attached_.clear();
}

void Session::reportAttach(DevId dev, const Bytes &devDesc, const Bytes &cfgDesc) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    queue_.push_back(Event{true, dev, devDesc, cfgDesc});
    cv_.notify_all();
}

void Session::reportDetach(DevId dev) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    queue_.push_back(Event{false, dev, {}, {}});
    cv_.notify_all();
}

// A first sieve on the ids alone, which lets a backend pass over a device before opening it. A
// zero in the table accepts any id; matches makes the full test once the descriptors are there.
bool Session::wantsIds(WORD vid, WORD pid) const {
    for (auto &t : tables_)
        if ((!t.wVendorId || t.wVendorId == vid) && (!t.wProductId || t.wProductId == pid)) return true;
    return false;
}

// One entry must agree in each of its non-zero fields; an entry with only a vendor id takes all
// products of that vendor. Interface fields are compared with the first setting of the first
// interface, and fail when there is none. An empty table matches nothing.
bool Session::matches(const WDU_DEVICE &d) const {
    const WDU_DEVICE_DESCRIPTOR &dd = d.Descriptor;
    const WDU_INTERFACE_DESCRIPTOR *ifd = nullptr;
    if (d.pActiveConfig && d.pActiveConfig->dwNumInterfaces) ifd = &d.pActiveConfig->pInterfaces[0].pActiveAltSetting->Descriptor;
    for (auto &t : tables_) {
        if (t.wVendorId && t.wVendorId != dd.idVendor) continue;
        if (t.wProductId && t.wProductId != dd.idProduct) continue;
        if (t.bDeviceClass && t.bDeviceClass != dd.bDeviceClass) continue;
        if (t.bDeviceSubClass && t.bDeviceSubClass != dd.bDeviceSubClass) continue;
        if (t.bInterfaceClass && (!ifd || t.bInterfaceClass != ifd->bInterfaceClass)) continue;
        if (t.bInterfaceSubClass && (!ifd || t.bInterfaceSubClass != ifd->bInterfaceSubClass)) continue;
        if (t.bInterfaceProtocol && (!ifd || t.bInterfaceProtocol != ifd->bInterfaceProtocol)) continue;
        return true;
    }
    return false;
}

void Session::deliver(Event &e) {
    if (e.attach) {
        auto info = std::make_unique<DeviceInfo>();
        if (!info->parse(e.devDesc, e.cfgDesc) || !matches(info->dev)) {
            backend_->release(e.dev);
            return;
        }
        WDU_DEVICE_HANDLE h = handleAdd(shared_from_this(), e.dev);
        // The handle is listed before the callback, so the host can already use it there. If the
        // device is kept, the info pointer stays good until its detach or stop, because moving the
        // unique_ptr leaves the DeviceInfo in place. With no callback set, the device is refused.
        BOOL keep = events_.pfDeviceAttach ? events_.pfDeviceAttach(h, &info->dev, events_.pUserData) : FALSE;
        if (!keep) {
            handleRemove(h);
            backend_->release(e.dev);
            return;
        }
        attached_.push_back(Attached{e.dev, h, std::move(info)});
    } else {
        for (auto it = attached_.begin(); it != attached_.end(); ++it) {
            if (it->dev != e.dev) continue;
            WDU_DEVICE_HANDLE h = it->handle;
            // The handle still resolves during the callback, but the libusb backend may have
            // dropped the device by then, and calls on it return WD_DEVICE_NOT_FOUND. A detach for
            // a device that was refused finds no entry and is ignored.
            if (events_.pfDeviceDetach) events_.pfDeviceDetach(h, events_.pUserData);
            handleRemove(h);
            attached_.erase(it);
            break;
        }
    }
}

void Session::run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Event e = std::move(queue_.front());
        queue_.pop_front();
        // Host callbacks run without mu_, so backend threads can go on queueing meanwhile. This
        // thread alone takes events out, which keeps them in order.
        g.unlock();
        deliver(e);
        g.lock();
    }
}

}  // namespace wdu

using namespace wdu;

namespace {
std::mutex gSessionsMu;
std::map<WDU_DRIVER_HANDLE, std::shared_ptr<Session>> gSessions;
uintptr_t gNextDriver = 1;

// Runs op on the device's backend; a handle that names no device gives WD_DEVICE_NOT_FOUND.
template <class Op>
DWORD onDevice(WDU_DEVICE_HANDLE h, Op op) {
    // Holds a reference to the session until op returns, so a WDU_Uninit in the meantime can't
    // free the backend under it.
    HandleTarget t;
    if (!handleFind(h, t) || !t.session->backend()) return WD_DEVICE_NOT_FOUND;
    return op(*t.session->backend(), t.dev);
}
}  // namespace

extern "C" {

DWORD WDU_Init(WDU_DRIVER_HANDLE *phDriver, const WDU_MATCH_TABLE *pMatchTables, DWORD dwNumMatchTables,
               const WDU_EVENT_TABLE *pEventTable, DWORD dwOptions) {
    if (!phDriver || !pEventTable || (dwNumMatchTables && !pMatchTables)) return WD_INVALID_PARAMETER;
    *phDriver = nullptr;
    // Has to be owned by a shared_ptr, because deliver calls shared_from_this.
    auto s = std::make_shared<Session>(pMatchTables, dwNumMatchTables, *pEventTable);
    WDU_DRIVER_HANDLE h;
    {
        std::lock_guard<std::mutex> g(gSessionsMu);
        h = reinterpret_cast<WDU_DRIVER_HANDLE>(gNextDriver++);
        gSessions[h] = s;
    }
    // Runs outside gSessionsMu, since a callback may come during start and call into this library.
    // Until start succeeds the caller's handle reads null, also for such a callback.
    DWORD st = s->start();
    if (st != WD_STATUS_SUCCESS) {
        std::lock_guard<std::mutex> g(gSessionsMu);
        gSessions.erase(h);
        return st;
    }
    *phDriver = h;
    return WD_STATUS_SUCCESS;
}

void WDU_Uninit(WDU_DRIVER_HANDLE hDriver) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> g(gSessionsMu);
        auto it = gSessions.find(hDriver);
        if (it == gSessions.end()) return;
        s = it->second;
        gSessions.erase(it);
    }
    s->stop();
}

DWORD WDU_GetStringDesc(WDU_DEVICE_HANDLE hDevice, BYTE bStrIndex, PBYTE pbBuf, DWORD dwBufSize, WORD wLangId,
                        PDWORD pdwDescSize) {
    if (pdwDescSize) *pdwDescSize = 0;
    if (!pbBuf && dwBufSize) return WD_INVALID_PARAMETER;
    return onDevice(hDevice, [&](Backend &b, DevId dev) -> DWORD {
        Bytes text;
        DWORD st = b.stringDesc(dev, bStrIndex, wLangId, text);
        if (st != WD_STATUS_SUCCESS) return st;
        // A short buffer cuts the text and is no error: 20 bytes into a buffer of 8 copies 8,
        // reports 8 and returns success.
        DWORD n = DWORD(std::min<size_t>(text.size(), dwBufSize));
        if (n) memcpy(pbBuf, text.data(), n);
        if (pdwDescSize) *pdwDescSize = n;
        return WD_STATUS_SUCCESS;
    });
}

DWORD WDU_TransferBulk(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum, DWORD fRead, DWORD dwOptions, PVOID pBuffer,
                       DWORD dwBufferSize, PDWORD pdwBytesTransferred, DWORD dwTimeout) {
    DWORD done = 0;
    if (pdwBytesTransferred) *pdwBytesTransferred = 0;
    // Bit 0x80 of the pipe number is the direction and must agree with fRead: 0x81 goes with a
    // read, 0x02 with a write. Pipe 0 is left to WDU_Transfer.
    if ((!pBuffer && dwBufferSize) || dwPipeNum == 0 || ((dwPipeNum & 0x80) != 0) != (fRead != 0))
        return WD_INVALID_PARAMETER;
    DWORD st = onDevice(hDevice, [&](Backend &b, DevId dev) {
        return b.bulk(dev, dwPipeNum, fRead != 0, pBuffer, dwBufferSize, &done, dwTimeout);
    });
    if (pdwBytesTransferred) *pdwBytesTransferred = done;
    return st;
}

DWORD WDU_Transfer(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum, DWORD fRead, DWORD dwOptions, PVOID pBuffer,
                   DWORD dwBufferSize, PDWORD pdwBytesTransferred, const BYTE *pSetupPacket, DWORD dwTimeout) {
    if (pdwBytesTransferred) *pdwBytesTransferred = 0;
    if (dwPipeNum != 0)
        return WDU_TransferBulk(hDevice, dwPipeNum, fRead, dwOptions, pBuffer, dwBufferSize, pdwBytesTransferred,
                                dwTimeout);
    if (!pSetupPacket || (!pBuffer && dwBufferSize)) return WD_INVALID_PARAMETER;
    DWORD done = 0;
    DWORD st = onDevice(hDevice, [&](Backend &b, DevId dev) {
        return b.control(dev, pSetupPacket, fRead != 0, pBuffer, dwBufferSize, &done, dwTimeout);
    });
    if (pdwBytesTransferred) *pdwBytesTransferred = done;
    return st;
}

DWORD WDU_ResetPipe(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum) {
    return onDevice(hDevice, [&](Backend &b, DevId dev) { return b.resetPipe(dev, dwPipeNum); });
}

// ---- events ----------------------------------------------------------------------------

struct OsEvent {
    std::mutex mu;
    std::condition_variable cv;
    bool signalled = false;
};

DWORD OsEventCreate(OS_EVENT_HANDLE *phOsEvent) {
    if (!phOsEvent) return WD_INVALID_PARAMETER;
    OsEvent *e = new (std::nothrow) OsEvent;
    *phOsEvent = e;
    return e ? WD_STATUS_SUCCESS : WD_INSUFFICIENT_RESOURCES;
}

void OsEventClose(OS_EVENT_HANDLE h) { delete static_cast<OsEvent *>(h); }

DWORD OsEventWait(OS_EVENT_HANDLE h, DWORD dwSecTimeout) {
    auto *e = static_cast<OsEvent *>(h);
    if (!e) return WD_INVALID_PARAMETER;
    std::unique_lock<std::mutex> g(e->mu);
    // The flag remembers a signal given before the wait, and several signals before one wait count
    // as one. The predicate also sends spurious wakeups back to waiting.
    auto ready = [e] { return e->signalled; };
    if (dwSecTimeout == INFINITE) e->cv.wait(g, ready);
    else if (!e->cv.wait_for(g, std::chrono::seconds(dwSecTimeout), ready)) return WD_TIME_OUT_EXPIRED;
    e->signalled = false;  // one waiter per signal
    return WD_STATUS_SUCCESS;
}

DWORD OsEventSignal(OS_EVENT_HANDLE h) {
    auto *e = static_cast<OsEvent *>(h);
    if (!e) return WD_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(e->mu);
        e->signalled = true;
    }
    e->cv.notify_one();
    return WD_STATUS_SUCCESS;
}

DWORD OsEventReset(OS_EVENT_HANDLE h) {
    auto *e = static_cast<OsEvent *>(h);
    if (!e) return WD_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(e->mu);
    e->signalled = false;
    return WD_STATUS_SUCCESS;
}

}  // extern "C"

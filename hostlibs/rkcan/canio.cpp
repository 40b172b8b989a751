// RkCanIo and RkCanArbiter: the requests of PROTOCOL.md on top of the segmented transfer.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "bus.h"
#include "rkcan.h"
#include "rkuiext.h"
#include "ids.h"
#include "transfer.h"

namespace {

// Carries out object reads and writes, client enumeration and time stamps over whichever bus the
// registry selects. Init opens the bus and must come before any request; Get and Put then take the
// lock, let Ready prepare the bus, build a message with Header and pass it to Exchange, which
// sends it and checks the answer. RkCanState holds what the calls share: the lock, the bus, the
// client id, the running tag and the last bit rate. Requests report failure as negative codes,
// while Init, Exit, Enter and Leave return 1 or 0.
constexpr const char *kRegKey = "Software\\Quendal\\pelmira\\rkcom";
constexpr DWORD kDefaultTimeOut = 1000;
constexpr DWORD kDefaultEnumTime = 200;

// First byte of a message. Exchange accepts only the answer code that belongs to the request, or
// an abort.
enum : std::uint8_t {
    kOpRead = 0x40,
    kOpReadAnswer = 0x43,
    kOpWrite = 0x23,
    kOpWriteAnswer = 0x60,
    kOpAbort = 0x80,
};
constexpr std::size_t kHeader = 5;  // op, tag, object (2 bytes, little-endian), sub-index

// Leaves out untouched on failure. A string that does not fit in 255 bytes fails the query and so
// counts as absent.
bool RegString(const char *name, std::string &out) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRegKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    char buf[256];
    DWORD type = 0, cb = sizeof buf - 1;
    LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || type != REG_SZ) return false;
    // Registry strings need not be stored with a terminator; cb was set one short of the buffer to
    // keep room for this one.
    buf[std::min<DWORD>(cb, sizeof buf - 1)] = 0;
    out = buf;
    return true;
}

// Leaves out untouched on failure, so the caller can preset a default.
bool RegDword(const char *name, DWORD &out) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRegKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD type = 0, v = 0, cb = sizeof v;
    LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &cb);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || type != REG_DWORD) return false;
    out = v;
    return true;
}

}  // namespace

namespace rkcan {

BusConfig ReadBusConfig() {
    BusConfig c;
    c.vport = kDefaultVirtualPort;
    std::string v;
    if (!RegString("CanBus", v) || v.empty() || v == "virtual") return c;
    if (v.rfind("virtual:", 0) == 0) {
        char *end = nullptr;
        unsigned long port = strtoul(v.c_str() + 8, &end, 10);
        // The whole range of slots must fit below 65536: with 32 slots the highest first port is
        // 65504, ending at 65535. "virtual:" without digits yields 0 and keeps the default.
        if (end && !*end && port > 0 && port + kVirtualSlots <= 65536) {
            c.vport = static_cast<unsigned short>(port);
        } else {
            RkDebugOut("rkcan: CanBus \"%s\": not a port; the virtual bus stays on %u\n", v.c_str(), unsigned(c.vport));
        }
        return c;
    }
    c.socketcan = true;
    c.ifname = v;
    return c;
}

std::unique_ptr<Bus> OpenConfiguredBus() {
    BusConfig c = ReadBusConfig();
    return c.socketcan ? OpenSocketCan(c.ifname) : OpenVirtualBus(c.vport);
}

}  // namespace rkcan

using namespace rkcan;

struct RkCanState {
    HANDLE hLock = nullptr;
    std::unique_ptr<Bus> bus;
    unsigned char clientId = 0;
    unsigned char tag = 0;
    DWORD appliedBitRate = 0;
};

namespace {

// The object's lock for the length of one call; recursive, so a caller holding Enter can
// run requests.
class Hold {
public:
    explicit Hold(RkCanState *s) : s_(s) { ok_ = s_->hLock && WaitForSingleObject(s_->hLock, INFINITE) == WAIT_OBJECT_0; }
    // Releases only what the constructor acquired, since each successful wait needs exactly one
    // release.
    ~Hold() {
        if (ok_) ReleaseMutex(s_->hLock);
    }

private:
    RkCanState *s_;
    bool ok_;
};

// Replaces the contents of m, so a payload must be appended afterwards. Object 0x1234, sub-index
// 2, op 0x40 and tag 7 give 40 07 34 12 02.
void Header(std::vector<std::uint8_t> &m, std::uint8_t op, std::uint8_t tag, unsigned short obj, unsigned char sub) {
    m = {op, tag, std::uint8_t(obj & 0xFF), std::uint8_t(obj >> 8), sub};
}

}  // namespace

// The mutex starts unowned, and no bus is opened until Init.
RkCanIo::RkCanIo() : dwBitRate(0), m_state(new RkCanState) { m_state->hLock = CreateMutexA(nullptr, FALSE, nullptr); }

RkCanIo::~RkCanIo() {
    // Exit takes the lock, so it must run before the lock is closed.
    Exit();
    if (m_state->hLock) CloseHandle(m_state->hLock);
    delete m_state;
}

// Calling it again while a bus is open changes nothing and returns 1. A bit rate of 0 leaves the
// bus at its own rate.
int RkCanIo::Init() {
    Hold h(m_state);
    if (m_state->bus) return 1;
    m_state->bus = OpenConfiguredBus();
    if (!m_state->bus) return 0;
    if (dwBitRate) m_state->bus->ApplyBitRate(dwBitRate);
    m_state->appliedBitRate = dwBitRate;
    // Tags start somewhere new, so that a late answer meant for an earlier object of the
    // same client id is not taken for ours.
    m_state->tag = static_cast<unsigned char>(GetTickCount() ^ reinterpret_cast<uintptr_t>(this));
    return 1;
}

// Returns 0 if no bus was open. The client id is kept, and Init may open a bus again.
int RkCanIo::Exit() {
    Hold h(m_state);
    if (!m_state->bus) return 0;
    m_state->bus.reset();
    return 1;
}

// The mutex belongs to the calling thread: each successful Enter needs a Leave from that same
// thread, and other threads' requests wait until then.
int RkCanIo::Enter() {
    return m_state->hLock && WaitForSingleObject(m_state->hLock, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
}

int RkCanIo::Leave() { return m_state->hLock && ReleaseMutex(m_state->hLock) ? 1 : 0; }

void RkCanIo::put_ClientId(unsigned char bId) { m_state->clientId = bId; }

unsigned char RkCanIo::get_ClientId() { return m_state->clientId; }

namespace {

// Bus ready for a request: bit rate brought up to date, old frames dropped.
Bus *Ready(RkCanState *s, DWORD bitRate) {
    if (!s->bus) return nullptr;
    // ApplyBitRate reports no result, so the rate is remembered even if the bus refused it; it is
    // tried again only after dwBitRate changes.
    if (bitRate && bitRate != s->appliedBitRate) s->bus->ApplyBitRate(bitRate);
    s->appliedBitRate = bitRate;
    s->bus->Drain();
    return s->bus.get();
}

long Exchange(RkCanState *s, Bus *bus, DWORD timeOut, const std::vector<std::uint8_t> &request, std::uint8_t okOp,
              std::size_t maxData, const std::function<bool(unsigned, unsigned, std::size_t)> &progress,
              std::vector<std::uint8_t> &answer) {
    const std::uint8_t tag = request[1];
    Link l{bus, kIdToClient + s->clientId, kIdFromClient + s->clientId, timeOut ? timeOut : kDefaultTimeOut};
    long r = SendMessage(l, request.data(), request.size());
    if (r < 0) return r;
    // The answer is the one with the request's tag, op, object and sub-index; any other is
    // passed over, as the data of no request of ours.
    auto ours = [&](const std::uint8_t *p, std::size_t n) {
        return n >= 2 && p[1] == tag && (p[0] == okOp || p[0] == kOpAbort) &&
               (n < kHeader || std::memcmp(p + 2, request.data() + 2, 3) == 0);
    };
    ReceiveOptions o;
    o.maxLen = std::max<std::size_t>(maxData + kHeader, kHeader + 4);
    o.accept = [&](const std::uint8_t *p, std::size_t n, std::size_t total) { return total >= kHeader && ours(p, n); };
    if (progress) {
        o.progress = [&](unsigned b, unsigned bs, std::size_t got) {
            return progress(b, bs, got > kHeader ? got - kHeader : 0);
        };
    }
    // A long answer shows its object only once received: one for another object is passed
    // over too, and the answer still awaited within the time-out from the request.
    const DWORD start = GetTickCount(), full = l.timeOut;
    for (;;) {
        r = ReceiveMessage(l, o, answer);
        if (r < 0) return r;
        if (ours(answer.data(), answer.size())) break;
        RkDebugOut("rkcan: client %u: an answer for object %04x.%u passed over\n", unsigned(s->clientId),
                   unsigned(answer[2] | answer[3] << 8), unsigned(answer[4]));
        DWORD spent = GetTickCount() - start;
        if (spent >= full) return RKCAN_E_TIMEOUT;
        l.timeOut = full - spent;
    }
    if (answer[0] == kOpAbort) {
        DWORD code = 0;
        for (std::size_t i = 0; i < 4 && kHeader + i < answer.size(); i++) code |= DWORD(answer[kHeader + i]) << (8 * i);
        RkDebugOut("rkcan: client %u refused object %04x.%u: abort code %08lx\n", unsigned(s->clientId),
                   unsigned(request[2] | request[3] << 8), unsigned(request[4]), code);
        return RKCAN_E_ABORTED;
    }
    return 0;
}

}  // namespace

// Returns the number of bytes stored in pBuf, or a negative error. A null buffer is accepted only
// with size 0.
long RkCanIo::Get(unsigned short wObject, unsigned char bSub, void *pBuf, unsigned long cbBuf, unsigned long dwTimeOut,
                  RKCANPROGRESSPROC pfnProgress, long lParam) {
    if (!pBuf && cbBuf) return RKCAN_E_ARGS;
    Hold h(m_state);
    Bus *bus = Ready(m_state, dwBitRate);
    if (!bus) return RKCAN_E_NOTREADY;
    std::vector<std::uint8_t> req, ans;
    // The tag wraps from 255 to 0, which is harmless as it only has to differ from recent ones.
    Header(req, kOpRead, ++m_state->tag, wObject, bSub);
    std::function<bool(unsigned, unsigned, std::size_t)> progress;
    if (pfnProgress) {
        progress = [&](unsigned b, unsigned bs, std::size_t got) {
            return pfnProgress(static_cast<unsigned short>(b), static_cast<unsigned short>(bs), long(got), lParam) != 0;
        };
    }
    long r = Exchange(m_state, bus, dwTimeOut, req, kOpReadAnswer, cbBuf, progress, ans);
    if (r < 0) return r;
    std::size_t n = ans.size() - kHeader;
    // Still needed after the limit in Exchange: with a 2-byte buffer that limit is 9, so an answer
    // with 4 data bytes can get this far.
    if (n > cbBuf) return RKCAN_E_OVERFLOW;
    if (n) std::memcpy(pBuf, ans.data() + kHeader, n);
    return long(n);
}

long RkCanIo::Put(unsigned short wObject, unsigned char bSub, const void *pData, unsigned long cb, unsigned long dwTimeOut) {
    if (!pData && cb) return RKCAN_E_ARGS;
    // Header and data together must stay within a signed 32-bit length, and cb is also the return
    // value.
    if (cb > 0x7FFFFFFFul - kHeader) return RKCAN_E_OVERFLOW;
    Hold h(m_state);
    Bus *bus = Ready(m_state, dwBitRate);
    if (!bus) return RKCAN_E_NOTREADY;
    std::vector<std::uint8_t> req, ans;
    Header(req, kOpWrite, ++m_state->tag, wObject, bSub);
    const std::uint8_t *p = static_cast<const std::uint8_t *>(pData);
    req.insert(req.end(), p, p + cb);
    long r = Exchange(m_state, bus, dwTimeOut, req, kOpWriteAnswer, 0, {}, ans);
    return r < 0 ? r : long(cb);
}

// A single frame to everyone, with no answer awaited. It bypasses Ready, so pending frames are
// kept and a changed bit rate is not applied here.
unsigned char RkCanIo::TriggerTimeStamp(unsigned long dwTime, unsigned short wSequence) {
    Hold h(m_state);
    if (!m_state->bus) return 0;
    Frame f;
    f.id = kIdTimeStamp;
    f.dlc = 6;
    for (int i = 0; i < 4; i++) f.data[i] = std::uint8_t(dwTime >> (8 * i));
    f.data[4] = std::uint8_t(wSequence & 0xFF);
    f.data[5] = std::uint8_t(wSequence >> 8);
    return m_state->bus->Send(f) ? 1 : 0;
}

// Returns the number of distinct clients that answered, or -1 if the bus is not open or fails,
// even when some had already answered.
int RkCanArbiter::EnumClientIds(RKCANENUMPROC pfn, long lParam) {
    // The set drops repeated answers and hands the ids to the callback in ascending order.
    std::set<unsigned> ids;
    {
        Hold h(m_state);
        Bus *bus = Ready(m_state, dwBitRate);
        if (!bus) return -1;
        DWORD window = kDefaultEnumTime;
        RegDword("CanEnumTime", window);
        Frame q;
        q.id = kIdEnumQuery;
        q.dlc = 1;
        q.data[0] = 0x01;
        if (!bus->Send(q)) return -1;
        DWORD start = GetTickCount();
        for (;;) {
            // Unsigned subtraction stays right when the tick count wraps. Waiting only for the
            // remainder keeps unrelated traffic from stretching the window.
            DWORD spent = GetTickCount() - start;
            if (spent >= window) break;
            Frame f;
            int r = bus->Receive(f, window - spent);
            if (r < 0) return -1;
            if (r == 0) break;
            // Identifiers 0x100 to 0x1FF are answers: 0x105 is client 5. Other frames are ignored.
            if (f.id >= kIdEnumAnswer && f.id < kIdEnumAnswer + 0x100 && f.dlc >= 1 && f.data[0] == 0x01)
                ids.insert(f.id - kIdEnumAnswer);
        }
    }
    // The callback runs without our lock: it may well talk to the clients it is told of.
    for (unsigned id : ids) {
        // A callback returning 0 ends the calls but does not lower the count returned; without a
        // callback the clients are just counted.
        if (pfn && !pfn(static_cast<unsigned char>(id), lParam)) break;
    }
    return int(ids.size());
}

// For the virtual bus the test is to open one and drop it at once. For SocketCAN no bus is opened.
int IsCanAvailable() {
    BusConfig c = ReadBusConfig();
    if (c.socketcan) return SocketCanExists(c.ifname) ? 1 : 0;
    // The virtual bus is there as long as a slot is free.
    return OpenVirtualBus(c.vport) ? 1 : 0;
}

#include "transfer.h"

#include <algorithm>
#include <cstring>

#include "rkcan.h"

namespace rkcan {

namespace {

enum : std::uint8_t { kPciSingle = 0, kPciFirst = 1, kPciConsecutive = 2, kPciFlow = 3 };
enum : std::uint8_t { kFlowContinue = 0, kFlowWait = 1, kFlowAbort = 2 };

// Waits for the next frame from the peer, ms from now (the tick count the caller has just
// read); 1, 0 (time-out) or -1.
int NextFrame(const Link &l, Frame &f, DWORD ms, DWORD now) {
    const DWORD start = now;
    for (DWORD spent = 0;; spent = GetTickCount() - start) {
        if (spent > ms) return 0;
        int r = l.bus->Receive(f, ms - spent);
        if (r <= 0) return r;
        if (f.id == l.rxId && f.dlc >= 1) return 1;
    }
}

bool SendFlow(const Link &l, std::uint8_t status) {
    Frame f;
    f.id = l.txId;
    f.dlc = 3;
    f.data[0] = std::uint8_t(kPciFlow << 4 | status);
    f.data[1] = kBlockSize;
    f.data[2] = 0;
    return l.bus->Send(f);
}

// Whether the peer asks for a gap between consecutive frames.
bool Paced(std::uint8_t stMin) { return (stMin >= 1 && stMin <= 0x7F) || (stMin >= 0xF1 && stMin <= 0xF9); }

// Never longer than left ms.
void PaceAfterFrame(std::uint8_t stMin, DWORD left) {
    // 0x01..0x7F: milliseconds; 0xF1..0xF9: 100..900 microseconds, which a tick-based
    // sender can only honour by giving the processor away.
    if (stMin >= 1 && stMin <= 0x7F) Sleep(std::min<DWORD>(stMin, left));
    else if (stMin >= 0xF1 && stMin <= 0xF9) Sleep(0);
}

// The longest a whole message may take: one time-out, and one more for each block of
// kBlockSize consecutive frames it needs. Neither the peer's flow control (long gaps, wait
// frames, small blocks) nor its pace can stretch a transfer beyond it.
DWORD MessageBudget(DWORD timeOut, std::size_t consecutiveFrames) {
    unsigned long long blocks = (consecutiveFrames + kBlockSize - 1) / kBlockSize;
    unsigned long long t = static_cast<unsigned long long>(timeOut) * (1 + blocks);
    return t >= INFINITE ? INFINITE - 1 : DWORD(t);
}

// Milliseconds left of budget since start; 0 when it is spent.
DWORD Left(DWORD start, DWORD budget, DWORD now = GetTickCount()) {
    DWORD spent = now - start;
    return spent >= budget ? 0 : budget - spent;
}

}  // namespace

long SendMessage(const Link &l, const std::uint8_t *p, std::size_t n) {
    Frame f;
    f.id = l.txId;
    if (n <= 7) {
        f.dlc = std::uint8_t(n + 1);
        f.data[0] = std::uint8_t(n);
        if (n) std::memcpy(f.data + 1, p, n);
        return l.bus->Send(f) ? 0 : RKCAN_E_NOTREADY;
    }
    std::size_t off;
    f.dlc = 8;
    if (n <= 0xFFF) {
        f.data[0] = std::uint8_t(kPciFirst << 4 | (n >> 8));
        f.data[1] = std::uint8_t(n & 0xFF);
        off = 6;
    } else {
        if (n > 0xFFFFFFFFu) return RKCAN_E_OVERFLOW;
        f.data[0] = kPciFirst << 4;
        f.data[1] = 0;
        for (int i = 0; i < 4; i++) f.data[2 + i] = std::uint8_t(std::uint64_t(n) >> (24 - 8 * i));
        off = 2;
    }
    std::memcpy(f.data + 8 - off, p, off);
    const DWORD start = GetTickCount(), budget = MessageBudget(l.timeOut, (n - off + 6) / 7);
    if (!l.bus->Send(f)) return RKCAN_E_NOTREADY;

    unsigned sn = 1, waits = 0;
    // The time-out runs from the last frame that moved the transfer on, so that other
    // frames of the peer cannot keep us waiting; the whole within the message's budget.
    DWORD since = start;
    while (off < n) {
        Frame fc;
        const DWORD now = GetTickCount(), spent = now - since;
        DWORD wait = std::min(spent > l.timeOut ? 0 : l.timeOut - spent, Left(start, budget, now));
        int r = wait == 0 ? 0 : NextFrame(l, fc, wait, now);
        if (r < 0) return RKCAN_E_NOTREADY;
        if (r == 0) return RKCAN_E_TIMEOUT;
        if ((fc.data[0] >> 4) != kPciFlow) continue;
        std::uint8_t status = fc.data[0] & 0x0F;
        if (status == kFlowWait) {
            if (++waits > kMaxWaits) return RKCAN_E_TIMEOUT;
            since = GetTickCount();
            continue;
        }
        if (status != kFlowContinue) return RKCAN_E_ABORTED;
        waits = 0;
        unsigned bs = fc.dlc >= 2 ? fc.data[1] : 0;
        std::uint8_t stMin = fc.dlc >= 3 ? fc.data[2] : 0;
        // Without a gap to keep, the frames of a block go to the bus together.
        const unsigned together = Paced(stMin) ? 1 : kBlockSize;
        for (unsigned i = 0; off < n && (bs == 0 || i < bs);) {
            Frame cf[kBlockSize];
            unsigned k = 0;
            do {
                cf[k].id = l.txId;
                std::size_t chunk = std::min<std::size_t>(7, n - off);
                cf[k].dlc = std::uint8_t(chunk + 1);
                cf[k].data[0] = std::uint8_t(kPciConsecutive << 4 | (sn & 0x0F));
                std::memcpy(cf[k].data + 1, p + off, chunk);
                off += chunk;
                sn++;
                i++;
                k++;
            } while (k < together && off < n && (bs == 0 || i < bs));
            if (!l.bus->SendBlock(cf, k)) return RKCAN_E_NOTREADY;
            if (off < n) {
                DWORD left = Left(start, budget);
                if (left == 0) return RKCAN_E_TIMEOUT;
                PaceAfterFrame(stMin, left);
            }
        }
        since = GetTickCount();
    }
    return 0;
}

long ReceiveMessage(const Link &l, const ReceiveOptions &o, std::vector<std::uint8_t> &out) {
    out.clear();
    std::size_t total = 0;
    DWORD start = GetTickCount();
    // The first frame: late frames of earlier transfers and messages the caller does not
    // accept are passed over, within one time-out from the start.
    for (;;) {
        const DWORD now = GetTickCount(), spent = now - start;
        if (spent > l.timeOut) return RKCAN_E_TIMEOUT;
        Frame f;
        int r = NextFrame(l, f, l.timeOut - spent, now);
        if (r < 0) return RKCAN_E_NOTREADY;
        if (r == 0) return RKCAN_E_TIMEOUT;
        std::uint8_t pci = f.data[0] >> 4;
        if (pci == kPciSingle) {
            std::size_t len = f.data[0] & 0x0F;
            if (len > 7 || len + 1 > f.dlc || len < 2) continue;
            if (o.accept && !o.accept(f.data + 1, len, len)) continue;
            if (len > o.maxLen) return RKCAN_E_OVERFLOW;
            out.assign(f.data + 1, f.data + 1 + len);
            if (o.progress && !o.progress(1, 1, len)) return RKCAN_E_CANCELLED;
            return 0;
        }
        if (pci != kPciFirst || f.dlc < 8) continue;
        std::size_t len = std::size_t(f.data[0] & 0x0F) << 8 | f.data[1];
        std::size_t first = 6;
        if (len == 0) {
            len = std::size_t(f.data[2]) << 24 | std::size_t(f.data[3]) << 16 | std::size_t(f.data[4]) << 8 | f.data[5];
            first = 2;
            if (len <= 0xFFF) continue;  // the long form is only for long messages
        }
        if (len <= 7) continue;
        if (o.accept && !o.accept(f.data + 8 - first, first, len)) continue;
        if (len > o.maxLen) {
            SendFlow(l, kFlowAbort);
            return RKCAN_E_OVERFLOW;
        }
        total = len;
        out.reserve(len);
        out.assign(f.data + 8 - first, f.data + 8);
        break;
    }

    const unsigned frames = unsigned((total - out.size() + 6) / 7);
    const unsigned blocks = (frames + kBlockSize - 1) / kBlockSize;
    const DWORD budget = MessageBudget(l.timeOut, frames);
    if (!SendFlow(l, kFlowContinue)) return RKCAN_E_NOTREADY;
    unsigned sn = 1, inBlock = 0, blocksDone = 0;
    DWORD since = GetTickCount();  // the last consecutive frame, as in SendMessage
    while (out.size() < total) {
        Frame f;
        const DWORD now = GetTickCount(), spent = now - since;
        DWORD wait = std::min(spent > l.timeOut ? 0 : l.timeOut - spent, Left(start, budget, now));
        int r = wait == 0 ? 0 : NextFrame(l, f, wait, now);
        if (r < 0) return RKCAN_E_NOTREADY;
        if (r == 0) return RKCAN_E_TIMEOUT;
        std::uint8_t pci = f.data[0] >> 4;
        if (pci == kPciFlow) continue;
        if (pci != kPciConsecutive || (f.data[0] & 0x0F) != (sn & 0x0F)) {
            // A frame was lost, or the peer started over: nothing after this can be trusted.
            SendFlow(l, kFlowAbort);
            return RKCAN_E_SEQUENCE;
        }
        std::size_t chunk = std::min<std::size_t>(7, total - out.size());
        if (f.dlc < chunk + 1) {
            SendFlow(l, kFlowAbort);
            return RKCAN_E_SEQUENCE;
        }
        out.insert(out.end(), f.data + 1, f.data + 1 + chunk);
        sn++;
        since = GetTickCount();
        if (++inBlock == kBlockSize && out.size() < total) {
            inBlock = 0;
            blocksDone++;
            if (o.progress && !o.progress(blocksDone, blocks, out.size())) {
                SendFlow(l, kFlowAbort);
                return RKCAN_E_CANCELLED;
            }
            if (!SendFlow(l, kFlowContinue)) return RKCAN_E_NOTREADY;
        }
    }
    if (o.progress && !o.progress(blocks, blocks, out.size())) return RKCAN_E_CANCELLED;
    return 0;
}

}  // namespace rkcan

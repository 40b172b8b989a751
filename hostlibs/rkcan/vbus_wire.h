// The datagram of the virtual bus (PROTOCOL.md, "Virtual bus").
#pragma once

#include <cstddef>
#include <cstring>

#include "bus.h"
#include "ids.h"

namespace rkcan {

constexpr unsigned char kVbFrame = 1, kVbHello = 2, kVbWelcome = 3, kVbBye = 4;
constexpr std::size_t kVbSize = 16;

struct VbDatagram {
    unsigned char kind = 0;
    Frame frame;
};

// "RKCB", kind, dlc, identifier (16 bits, little-endian), 8 data bytes.
inline void VbEncode(unsigned char kind, const Frame *f, unsigned char *out) {
    std::memset(out, 0, kVbSize);
    std::memcpy(out, "RKCB", 4);
    out[4] = kind;
    if (f) {
        out[5] = f->dlc > 8 ? 8 : f->dlc;
        out[6] = static_cast<unsigned char>(f->id & 0xFF);
        out[7] = static_cast<unsigned char>((f->id >> 8) & 0x07);
        std::memcpy(out + 8, f->data, 8);
    }
}

inline bool VbDecode(const unsigned char *p, std::size_t n, VbDatagram &d) {
    if (n != kVbSize || std::memcmp(p, "RKCB", 4) != 0) return false;
    d.kind = p[4];
    if (d.kind < kVbFrame || d.kind > kVbBye || p[5] > 8) return false;
    d.frame.dlc = p[5];
    d.frame.id = p[6] | (std::uint32_t(p[7] & 0x07) << 8);
    std::memcpy(d.frame.data, p + 8, 8);
    return true;
}

// Consecutive and flow-control frames only ever answer a participant that has spoken first,
// so they go to the participants heard from; every other frame goes to every slot, so that
// a participant that joined a moment ago hears it.
inline bool VbToKnownPeersOnly(const Frame &f) {
    if (f.dlc == 0 || f.id < kIdTransferFirst) return false;
    unsigned pci = f.data[0] >> 4;
    return pci == 2 || pci == 3;
}

}  // namespace rkcan

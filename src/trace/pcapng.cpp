// pcapng block encoding.
#include "trace/pcapng.h"

#include <string.h>

namespace rkpcapng {

namespace {

const uint32_t kSectionBlock = 0x0A0D0D0A, kInterfaceBlock = 1, kPacketBlock = 6;
const uint32_t kByteOrderMagic = 0x1A2B3C4D;
const uint16_t kOptEnd = 0, kOptName = 2, kOptDescription = 3, kOptTsResol = 9, kOptUserAppl = 4;
const uint16_t kOptEpbFlags = 2;

void Put16(std::string &out, uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.append(b, 2);
}

// Shifts fix the byte order as low byte first whatever the host's, so the byte-order magic written
// through here tells a reader how to take every other number.
void Put32(std::string &out, uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out.append(b, 4);
}

// Pads by the size of the whole buffer, not of the block, so it is right only while each block
// starts at a multiple of 4. Size 13 gets 3 zeros, size 16 none.
void Pad(std::string &out) { out.append((4 - out.size() % 4) % 4, '\0'); }

void PutOption(std::string &out, uint16_t code, const void *value, size_t len) {
    // Option values are at most 65535 bytes; a longer text is cut.
    if (len > 0xFFFC) len = 0xFFFC;
    Put16(out, code);
    // The length leaves out the padding; a reader rounds it up to 4 itself to find the next
    // option.
    Put16(out, static_cast<uint16_t>(len));
    out.append(static_cast<const char *>(value), len);
    Pad(out);
}

void PutText(std::string &out, uint16_t code, const std::string &s) {
    if (!s.empty()) PutOption(out, code, s.data(), s.size());
}

// Opens a block of the given type at the end of out; Close fills in its length.
size_t Open(std::string &out, uint32_t type) {
    size_t start = out.size();
    Put32(out, type);
    // Holds the place of the length, which is unknown until the body is written.
    Put32(out, 0);
    return start;
}

// start must be what Open returned for this block. The added 4 is the trailer itself: a section
// naming "rkcom" has 40 bytes before it, so both lengths say 44.
void Close(std::string &out, size_t start) {
    // Blocks start at a multiple of 4 in out; the trailer repeats the total length.
    uint32_t total = static_cast<uint32_t>(out.size() - start + 4);
    Put32(out, total);
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<char>(total >> (8 * i));
}

}  // namespace

void AppendSection(std::string &out, const char *application) {
    size_t b = Open(out, kSectionBlock);
    Put32(out, kByteOrderMagic);
    Put16(out, 1);
    Put16(out, 0);
    Put32(out, 0xFFFFFFFF);  // section length not given
    Put32(out, 0xFFFFFFFF);
    PutText(out, kOptUserAppl, application ? application : "");
    // One 32-bit zero is both the end option's code and its zero length.
    Put32(out, kOptEnd);
    Close(out, b);
}

void AppendInterface(std::string &out, const std::string &name, const std::string &description) {
    size_t b = Open(out, kInterfaceBlock);
    Put16(out, kLinkType);
    Put16(out, 0);
    Put32(out, 0);  // no snap length
    PutText(out, kOptName, name);
    PutText(out, kOptDescription, description);
    const uint8_t micro = 6;
    PutOption(out, kOptTsResol, &micro, 1);
    Put32(out, kOptEnd);
    Close(out, b);
}

void AppendPacket(std::string &out, uint32_t interfaceId, uint64_t microseconds, const Header &h,
                  const uint8_t *data, size_t cb) {
    size_t b = Open(out, kPacketBlock);
    uint32_t len = static_cast<uint32_t>(kHeaderSize + cb);
    Put32(out, interfaceId);
    // The high half goes first, though each half is itself low byte first.
    Put32(out, static_cast<uint32_t>(microseconds >> 32));
    Put32(out, static_cast<uint32_t>(microseconds));
    // Captured and original length are equal, as nothing is cut; with 5 data bytes both are 9, and
    // the 3 bytes of padding are not counted.
    Put32(out, len);
    Put32(out, len);
    const char head[kHeaderSize] = {static_cast<char>(h.direction), static_cast<char>(h.protocol),
                                    static_cast<char>(h.kind), static_cast<char>(h.flags)};
    out.append(head, kHeaderSize);
    if (cb) out.append(reinterpret_cast<const char *>(data), cb);
    Pad(out);
    std::string flags;
    Put32(flags, h.direction == kIn ? 1 : 2);  // bits 0-1: 01 inbound, 10 outbound
    PutOption(out, kOptEpbFlags, flags.data(), flags.size());
    Put32(out, kOptEnd);
    Close(out, b);
}

}  // namespace rkpcapng

// pcapng blocks as the capture writes them: one little-endian section, one interface per
// port, enhanced packet blocks with microsecond time stamps and the direction flag.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace rkpcapng {

// LINKTYPE_USER0, one of the link types reserved for private use; the dissector in
// tools/wireshark registers for it.
constexpr uint16_t kLinkType = 147;

// Every packet starts with this header; the line's bytes follow it.
//   byte 0: direction, kIn (read by the port) or kOut (written by it)
//   byte 1: protocol the port spoke: kText, kFramed or kXmodem (the file sender)
//   byte 2: kind: kLine (bytes of a byte-stream line), kRequest or kAnswer (the bodies of
//           a request transport's exchange)
//   byte 3: flags: kChecksumMode (framed check fields are 8-bit sums, not CRCs)
constexpr size_t kHeaderSize = 4;
enum : uint8_t { kIn = 1, kOut = 2 };
enum : uint8_t { kText = 0, kFramed = 1, kXmodem = 2 };
enum : uint8_t { kLine = 0, kRequest = 1, kAnswer = 2 };
enum : uint8_t { kChecksumMode = 0x01 };

struct Header {
    uint8_t direction;
    uint8_t protocol;
    uint8_t kind;
    uint8_t flags;
    bool operator==(const Header &o) const {
        return direction == o.direction && protocol == o.protocol && kind == o.kind && flags == o.flags;
    }
};

// Section header block, naming the writing application.
void AppendSection(std::string &out, const char *application);
// Interface description block: link type kLinkType, no snap length, microsecond time
// stamps, with the name and the description as options.
void AppendInterface(std::string &out, const std::string &name, const std::string &description);
// Enhanced packet block: the header and the bytes, time in microseconds since 1970; the
// direction also goes into the block's flags (inbound or outbound).
void AppendPacket(std::string &out, uint32_t interfaceId, uint64_t microseconds, const Header &h,
                  const uint8_t *data, size_t cb);

}  // namespace rkpcapng

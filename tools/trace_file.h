// Reads the pcapng files the library's capture (RKCOM_TRACE) writes: interfaces and packets
// in file order. Only what such a file holds is understood: little-endian sections,
// interface description and enhanced packet blocks; other blocks are skipped.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace rktrace {

// The capture's link type (LINKTYPE_USER0) and its packet header, as the library writes them.
constexpr uint16_t kLinkType = 147;
constexpr size_t kHeaderSize = 4;
enum : uint8_t { kIn = 1, kOut = 2 };
enum : uint8_t { kText = 0, kFramed = 1, kXmodem = 2 };
enum : uint8_t { kLine = 0, kRequest = 1, kAnswer = 2 };
enum : uint8_t { kChecksumMode = 0x01 };

struct Interface {
    uint16_t linkType = 0;
    std::string name, description;
    uint64_t ticksPerSecond = 1000000;
};

struct Packet {
    uint32_t interfaceId = 0;
    uint64_t ticks = 0;  // in the interface's resolution
    std::string bytes;   // header and data, as captured
    uint8_t direction() const { return bytes.size() > 0 ? static_cast<uint8_t>(bytes[0]) : 0; }
    uint8_t protocol() const { return bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : 0; }
    uint8_t kind() const { return bytes.size() > 2 ? static_cast<uint8_t>(bytes[2]) : 0; }
    uint8_t flags() const { return bytes.size() > 3 ? static_cast<uint8_t>(bytes[3]) : 0; }
    std::string data() const { return bytes.size() > kHeaderSize ? bytes.substr(kHeaderSize) : std::string(); }
};

struct File {
    std::vector<Interface> interfaces;
    std::vector<Packet> packets;
};

namespace detail {
inline uint32_t Get32(const std::string &s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
inline uint16_t Get16(const std::string &s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
}  // namespace detail

// Parses the whole file; false with *error set when it is not a pcapng file of this kind or
// is cut inside a block (what came before the cut is kept).
inline bool Parse(const std::string &s, File *out, std::string *error) {
    using detail::Get16;
    using detail::Get32;
    size_t at = 0;
    bool section = false;
    while (at < s.size()) {
        if (s.size() - at < 12) {
            *error = "the file ends inside a block";
            return false;
        }
        uint32_t type = Get32(s, at), total = Get32(s, at + 4);
        if (type == 0x0A0D0D0A) {
            if (Get32(s, at + 8) != 0x1A2B3C4D) {
                *error = "not a little-endian pcapng section";
                return false;
            }
            section = true;
        } else if (!section) {
            *error = "not a pcapng file";
            return false;
        }
        if (total < 12 || total % 4 || total > s.size() - at) {
            *error = "the file ends inside a block";
            return false;
        }
        std::string body = s.substr(at + 8, total - 12);
        if (type == 1 && body.size() >= 8) {
            Interface i;
            i.linkType = Get16(body, 0);
            for (size_t o = 8; o + 4 <= body.size();) {
                uint16_t code = Get16(body, o), len = Get16(body, o + 2);
                if (code == 0 || o + 4 + len > body.size()) break;
                std::string v = body.substr(o + 4, len);
                if (code == 2) i.name = v;
                if (code == 3) i.description = v;
                if (code == 9 && len >= 1) {
                    uint8_t r = static_cast<uint8_t>(v[0]);
                    uint64_t t = 1;
                    for (int k = 0; k < (r & 0x7F) && t < (1ull << 60); ++k) t *= (r & 0x80) ? 2 : 10;
                    i.ticksPerSecond = t;
                }
                o += 4 + ((len + 3u) & ~3u);
            }
            out->interfaces.push_back(i);
        } else if (type == 6 && body.size() >= 20) {
            Packet p;
            p.interfaceId = Get32(body, 0);
            p.ticks = static_cast<uint64_t>(Get32(body, 4)) << 32 | Get32(body, 8);
            uint32_t cap = Get32(body, 12);
            if (cap > body.size() - 20 || p.interfaceId >= out->interfaces.size()) {
                *error = "a packet block that does not fit its interfaces";
                return false;
            }
            p.bytes = body.substr(20, cap);
            out->packets.push_back(std::move(p));
        }
        at += total;
    }
    if (!section) {
        *error = "not a pcapng file";
        return false;
    }
    return true;
}

inline bool Load(const std::string &path, File *out, std::string *error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot be read";
        return false;
    }
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return Parse(s, out, error);
}

}  // namespace rktrace

// Check sums of the simulator's own, written bit by bit so that they share nothing with a
// table-driven implementation on the other side of the link.
#include "rksim/sim.hpp"

namespace rksim {

// Computes the link's check values and makes up answer data. Both CRCs take the start value from
// the caller, so a sum can be continued over several pieces; this one works from the low bit up,
// the other from the high bit down. frame_check() serves received and sent frames alike, and the
// functions in answers have the shape that the framed personality calls to get its reply.
std::uint16_t crc16_mcrf4xx(const std::uint8_t* p, std::size_t n, std::uint16_t crc) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0x8408) : std::uint16_t(crc >> 1);
    }
    return crc;
}

std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n, std::uint16_t crc) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= std::uint16_t(p[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

std::uint16_t frame_check(const std::uint8_t* p, std::size_t n, bool checksum_mode) {
    if (!checksum_mode) return crc16_mcrf4xx(p, n);
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    // The bytes 1, 2, 3 sum to 6 and give 250. The outer mask turns 256 into 0 when the sum is a
    // multiple of 256, and the high byte stays zero.
    return std::uint16_t((256 - (sum & 0xFF)) & 0xFF);
}

// Advances s in place, so successive calls walk through one stream.
static std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Bytes seeded_bytes(const Bytes& request, std::size_t n) {
    // FNV-1a of the request and its length seeds the stream.
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (auto b : request) h = (h ^ b) * 0x100000001B3ull;
    h ^= n;
    Bytes out(n);
    // The same request and n always give the same bytes, so a test can work out the expected
    // answer itself.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(splitmix(h) >> 24);
    return out;
}

namespace answers {
std::function<std::optional<Bytes>(const FramedRequest&)> echo() {
    return [](const FramedRequest& r) -> std::optional<Bytes> { return r.data; };
}
std::function<std::optional<Bytes>(const FramedRequest&)> seeded(std::size_t n) {
    return [n](const FramedRequest& r) -> std::optional<Bytes> { return seeded_bytes(r.data, n); };
}
std::function<std::optional<Bytes>(const FramedRequest&)> fixed(Bytes b) {
    return [b = std::move(b)](const FramedRequest&) -> std::optional<Bytes> { return b; };
}
// The empty optional means silence, unlike an empty Bytes, which is sent as a block without data.
std::function<std::optional<Bytes>(const FramedRequest&)> none() {
    return [](const FramedRequest&) -> std::optional<Bytes> { return std::nullopt; };
}
}  // namespace answers

}  // namespace rksim

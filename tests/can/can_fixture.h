// Pieces of the CAN tests: a virtual bus of their own, its registry settings, test data.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "support/rktest.h"

namespace cantest {

inline int BindLoopback(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// A virtual bus of this test alone: 32 UDP ports on 127.0.0.1, below the ephemeral range,
// that nobody holds, claimed for as long as the object lives by holding the port just after
// them, so that test processes started side by side never pick the same one.
class BusClaim {
public:
    BusClaim() {
        static std::atomic<unsigned> next{unsigned(getpid()) * 7u};
        for (int attempt = 0; attempt < 400 && claim_ < 0; attempt++) {
            unsigned short first = static_cast<unsigned short>(20000 + (next++ % 187) * 64);
            int claim = BindLoopback(static_cast<unsigned short>(first + 32));
            if (claim < 0) continue;  // another test's
            bool free = true;
            for (int i = 0; i < 32 && free; i++) {
                int fd = BindLoopback(static_cast<unsigned short>(first + i));
                free = fd >= 0;
                if (fd >= 0) close(fd);
            }
            if (!free) {
                close(claim);
                continue;
            }
            claim_ = claim;
            port_ = first;
        }
        if (claim_ < 0) ADD_FAILURE() << "no free range of UDP ports for a virtual bus";
    }
    ~BusClaim() {
        if (claim_ >= 0) close(claim_);
    }
    BusClaim(const BusClaim &) = delete;
    BusClaim &operator=(const BusClaim &) = delete;
    unsigned short port() const { return port_; }

private:
    int claim_ = -1;
    unsigned short port_ = 20000;
};

inline std::string CanReg(const std::string &bus, unsigned enumMs = 1500) {
    char ms[16];
    snprintf(ms, sizeof ms, "%08x", enumMs);
    return "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"CanBus\"=\"" + bus +
           "\"\r\n\"CanEnumTime\"=dword:" + ms + "\r\n";
}

// A registry naming a fresh virtual bus.
struct VirtualBus {
    BusClaim claim;
    unsigned short port = claim.port();
    rktest::RegFile reg{CanReg("virtual:" + std::to_string(port))};
};

inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 16);
    }
    return v;
}

}  // namespace cantest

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

// A range of 32 UDP ports on 127.0.0.1 that nobody holds right now, below the ephemeral
// range, different for each process and each call, so that parallel tests never share a bus.
inline unsigned short FreeBusPort() {
    static std::atomic<unsigned> next{unsigned(getpid()) * 7u};
    for (int attempt = 0; attempt < 400; attempt++) {
        unsigned short first = static_cast<unsigned short>(20000 + (next++ % 375) * 32);
        bool free = true;
        for (int i = 0; i < 32 && free; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<unsigned short>(first + i));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
        }
        if (free) return first;
    }
    ADD_FAILURE() << "no free range of UDP ports for a virtual bus";
    return 20000;
}

inline std::string CanReg(const std::string &bus, unsigned enumMs = 1500) {
    char ms[16];
    snprintf(ms, sizeof ms, "%08x", enumMs);
    return "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"CanBus\"=\"" + bus +
           "\"\r\n\"CanEnumTime\"=dword:" + ms + "\r\n";
}

// A registry naming a fresh virtual bus.
struct VirtualBus {
    unsigned short port = FreeBusPort();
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

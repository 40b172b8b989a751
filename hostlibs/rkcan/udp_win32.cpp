#include <winsock2.h>

#include "udp.h"

namespace rkcan {

static sockaddr_in Loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

Udp::Udp() : fd_(-1) {}
Udp::~Udp() { Close(); }

bool Udp::Bind(unsigned short port) {
    Close();
    // Runs once per process, at the first Bind; the result is kept, so a failed start is not
    // retried.
    static bool started = [] {
        WSADATA wd;
        return WSAStartup(MAKEWORD(2, 0), &wd) == 0;
    }();
    if (!started) return false;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    // Nobody may share our slot.
    BOOL excl = TRUE;
    // Has to be set before bind to take effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&excl), sizeof excl);
    int sz = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&sz), sizeof sz);
    sockaddr_in a = Loopback(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        closesocket(s);
        return false;
    }
    fd_ = static_cast<long long>(s);
    return true;
}

bool Udp::SendTo(unsigned short port, const void *p, std::size_t n) {
    if (fd_ < 0) return false;
    sockaddr_in a = Loopback(port);
    int r = sendto(static_cast<SOCKET>(fd_), static_cast<const char *>(p), int(n), 0,
                   reinterpret_cast<sockaddr *>(&a), sizeof a);
    return r == int(n);
}

bool Udp::SendEach(unsigned short port, const void *p, std::size_t size, std::size_t count) {
    const char *c = static_cast<const char *>(p);
    for (std::size_t i = 0; i < count; i++)
        if (!SendTo(port, c + i * size, size)) return false;
    return true;
}

// One datagram: its bytes (and the sender's port), 0 when nothing came within ms, -1 on failure.
static int ReceiveOne(long long fd, void *p, std::size_t cap, unsigned short *fromPort, DWORD ms) {
    if (fd < 0) return -1;
    SOCKET s = static_cast<SOCKET>(fd);
    DWORD start = GetTickCount();
    for (;;) {
        DWORD spent = GetTickCount() - start;
        DWORD left = ms == INFINITE ? 1000 : (spent >= ms ? 0 : ms - spent);
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(s, &rd);
        timeval tv{long(left / 1000), long((left % 1000) * 1000)};
        int n = select(0, &rd, nullptr, nullptr, &tv);
        if (n < 0) return -1;
        if (n == 0) {
            if (ms != INFINITE) return 0;
            continue;
        }
        sockaddr_in a{};
        int al = sizeof a;
        int r = recvfrom(s, static_cast<char *>(p), int(cap), 0, reinterpret_cast<sockaddr *>(&a), &al);
        if (r >= 0) {
            if (fromPort) *fromPort = ntohs(a.sin_port);
            return r;
        }
        // A datagram to a participant that has gone comes back as a reset; it says
        // nothing about what we receive.
        int e = WSAGetLastError();
        if (e == WSAECONNRESET || e == WSAEMSGSIZE) continue;
        return -1;
    }
}

int Udp::ReceiveMany(unsigned char (*p)[kDatagramCap], int *len, unsigned short *fromPort, int max, DWORD ms) {
    if (max <= 0) return 0;
    int n = ReceiveOne(fd_, p[0], kDatagramCap, &fromPort[0], ms);
    if (n < 0) return -1;
    if (n == 0) return 0;
    len[0] = n;
    return 1;
}

void Udp::Close() {
    if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
    // Marks the socket as gone, so that Close can run again from Bind or the destructor.
    fd_ = -1;
}

}  // namespace rkcan

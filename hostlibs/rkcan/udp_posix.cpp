#include "udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Room for a few flow-control blocks of every peer; the kernel caps it.
    int sz = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool Udp::SendTo(unsigned short port, const void *p, std::size_t n) {
    if (fd_ < 0) return false;
    sockaddr_in a = Loopback(port);
    for (;;) {
        ssize_t r = sendto(int(fd_), p, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (r == ssize_t(n)) return true;
        if (r < 0 && errno == EINTR) continue;
        // A full send buffer waits a moment; a refused port (a participant gone) is not ours
        // to mend.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{int(fd_), POLLOUT, 0};
            if (poll(&pf, 1, 100) > 0) continue;
        }
        return false;
    }
}

bool Udp::SendEach(unsigned short port, const void *p, std::size_t size, std::size_t count) {
    if (fd_ < 0) return false;
    sockaddr_in a = Loopback(port);
    constexpr std::size_t kMax = 64;
    mmsghdr m[kMax];
    iovec v[kMax];
    const char *c = static_cast<const char *>(p);
    std::size_t done = 0;
    // One system call for up to kMax datagrams; a partial send goes on from the first one
    // left, and its failure, reported by the next call, is handled as SendTo's.
    while (done < count) {
        std::size_t k = std::min(kMax, count - done);
        for (std::size_t i = 0; i < k; i++) {
            v[i].iov_base = const_cast<char *>(c + (done + i) * size);
            v[i].iov_len = size;
            m[i] = mmsghdr{};
            m[i].msg_hdr.msg_name = &a;
            m[i].msg_hdr.msg_namelen = sizeof a;
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(int(fd_), m, unsigned(k), 0);
        if (r > 0) {
            done += std::size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{int(fd_), POLLOUT, 0};
            if (poll(&pf, 1, 100) > 0) continue;
        }
        return false;
    }
    return true;
}

int Udp::ReceiveMany(unsigned char (*p)[kDatagramCap], int *len, unsigned short *fromPort, int max, DWORD ms) {
    if (fd_ < 0) return -1;
    constexpr int kMax = 64;
    if (max > kMax) max = kMax;
    if (max <= 0) return 0;
    mmsghdr m[kMax];
    iovec v[kMax];
    sockaddr_in a[kMax];
    // Field by field: most reads take one datagram, and clearing every header would cost more
    // than the read.
    for (int i = 0; i < max; i++) {
        v[i].iov_base = p[i];
        v[i].iov_len = kDatagramCap;
        msghdr &h = m[i].msg_hdr;
        h.msg_name = &a[i];
        h.msg_namelen = sizeof a[i];
        h.msg_iov = &v[i];
        h.msg_iovlen = 1;
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        h.msg_flags = 0;
        m[i].msg_len = 0;
    }
    for (;;) {
        // Returns what is waiting without waiting for more; a failed read fills no header.
        int r = recvmmsg(int(fd_), m, unsigned(max), MSG_DONTWAIT, nullptr);
        if (r > 0) {
            for (int i = 0; i < r; i++) {
                len[i] = int(m[i].msg_len);
                fromPort[i] = ntohs(a[i].sin_port);
            }
            return r;
        }
        if (r < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (ms == 0) return 0;
        pollfd pf{int(fd_), POLLIN, 0};
        int n = poll(&pf, 1, ms == INFINITE ? -1 : int(ms));
        if (n == 0) return 0;
        if (n < 0 && errno != EINTR) return -1;
        ms = 0;  // one more read; a wake-up without data then counts as the time-out
    }
}

void Udp::Close() {
    if (fd_ >= 0) close(int(fd_));
    fd_ = -1;
}

}  // namespace rkcan

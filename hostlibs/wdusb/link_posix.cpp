// The simulator link on POSIX sockets.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace wdu {
namespace {

// Owns one connected stream socket until destruction. Both transfer methods loop until the whole
// count has moved; a false result may come after part of it, so the stream position is then lost.
class PosixLink : public Link {
public:
    explicit PosixLink(int fd) : fd_(fd) {}
    ~PosixLink() override { ::close(fd_); }
    bool send(const void *p, size_t n) override {
        auto *b = static_cast<const char *>(p);
        while (n) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
            // which would end the process by default.
            ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            b += w;
            n -= size_t(w);
        }
        return true;
    }
    bool recvAll(void *p, size_t n) override {
        auto *b = static_cast<char *>(p);
        while (n) {
            ssize_t r = ::recv(fd_, b, n, 0);
            if (r < 0 && errno == EINTR) continue;
            // 0 means the peer closed, a failure even when part of the data arrived.
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    // Wakes a thread blocked in recv, yet leaves the descriptor open so its number cannot be
    // reused under that thread.
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<Link> Link::connect(const std::string &address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return nullptr;
    int fd = -1;
    for (addrinfo *a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        // Without this reset, a failed last candidate would pass the check below.
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<PosixLink>(fd);
}

}  // namespace wdu

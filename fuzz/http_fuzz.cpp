// The platform's HTTP client against any response a server may send. Input: byte 0 picks the
// size of each read (1 to 256 bytes, or 64 KiB when 0), the rest is the response as it comes
// on the wire, from a server on a loopback port of its own that then closes. No read may
// write past what it was asked for, report more than that, or hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace {

int g_listen = -1;
unsigned short g_port = 0;

void Listen() {
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_listen < 0 || bind(g_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(g_listen, 8) != 0)
        abort();
    socklen_t len = sizeof sa;
    getsockname(g_listen, reinterpret_cast<sockaddr *>(&sa), &len);
    g_port = ntohs(sa.sin_port);
}

// Takes one connection, reads the request head, sends the response and closes.
void Serve(const uint8_t *p, size_t n) {
    pollfd pf{g_listen, POLLIN, 0};
    if (poll(&pf, 1, 5000) != 1) return;
    int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 5000) != 1) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        head.append(buf, static_cast<size_t>(r));
    }
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    if (g_listen < 0) Listen();
    DWORD piece = data[0] ? data[0] : 65536;
    std::thread server(Serve, data + 1, size - 1);

    HINTERNET s = InternetOpenA("VESK", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", g_port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "POST", "/f", "HTTP/1.0", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
    DWORD ms = 2000;
    InternetSetOptionA(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    static const char hdr[] = "connection: close\r\n";
    if (HttpSendRequestA(r, hdr, sizeof hdr - 1, const_cast<char *>("x"), 1)) {
        DWORD status = 0, len = sizeof status;
        HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr);
        char text[32];
        len = sizeof text;
        if (HttpQueryInfoA(r, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr) && len >= sizeof text) abort();
        InternetSetFilePointer(r, 0, nullptr, FILE_END, 0);
        InternetSetFilePointer(r, 0, nullptr, FILE_BEGIN, 0);
        // Each read into a buffer with a guard behind what it may fill.
        std::vector<uint8_t> buf(piece + 16, 0xA5);
        size_t total = 0;
        for (int i = 0; i < 100000; ++i) {
            DWORD got = 0;
            if (!InternetReadFile(r, buf.data(), piece, &got) || got == 0) break;
            if (got > piece) abort();
            for (size_t k = piece; k < buf.size(); ++k)
                if (buf[k] != 0xA5) abort();
            total += got;
            if (total > size) abort();  // more than the server ever sent
        }
    }
    InternetCloseHandle(s);
    server.join();
    return 0;
}

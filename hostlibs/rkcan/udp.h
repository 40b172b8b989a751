// A UDP socket on 127.0.0.1, the carrier of the virtual bus.
#pragma once

#include <windows.h>

#include <cstddef>

namespace rkcan {

class Udp {
public:
    Udp();
    ~Udp();
    // Binds 127.0.0.1:port; false when the port is taken or no socket can be made.
    bool Bind(unsigned short port);
    bool SendTo(unsigned short port, const void *p, std::size_t n);
    // count datagrams of size bytes each, back to back from p, in order; false at the first
    // that could not be sent.
    bool SendEach(unsigned short port, const void *p, std::size_t size, std::size_t count);
    // Up to max datagrams of up to kDatagramCap bytes, what is waiting, in one go where the
    // system has it: their number (their lengths and senders' ports in len and fromPort), 0
    // when nothing came within ms, -1 on failure.
    static constexpr std::size_t kDatagramCap = 64;
    int ReceiveMany(unsigned char (*p)[kDatagramCap], int *len, unsigned short *fromPort, int max, DWORD ms);
    void Close();

private:
    long long fd_;
};

}  // namespace rkcan

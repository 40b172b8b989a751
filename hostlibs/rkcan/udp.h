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
    // Bytes received (and the sender's port), 0 when nothing came within ms, -1 on failure.
    int Receive(void *p, std::size_t cap, unsigned short *fromPort, DWORD ms);
    void Close();

private:
    long long fd_;
};

}  // namespace rkcan

// The framed protocol's receive engine: any bytes from the peer, in pieces of any size,
// into a port that is idle, sending blocks, or waiting for a sys-control answer; the
// frames it writes and the notifications it sends are collected and checked.
//
// Input: a flags byte, the piece size, a size byte for the request or answer buffer,
// the peer's pause after each piece (in 32 ms), then the peer's bytes.
#include "port_harness.h"

namespace {

enum : uint8_t {
    kScenario = 0x03,   // 0 idle, 1 sending blocks, 2 sys-control request, 3 the same, synchronous
    kChecksum = 0x04,   // the 8-bit checksum instead of the CRC
    kTimeoutMsg = 0x08, // COMF_TIMEOUTMSG
    kPoll = 0x10,       // the second half of the bytes taken by polls
    kFlush = 0x20,      // the queues flushed half way
    kFailRead = 0x40,   // reads fail after the first half
    kGapCheck = 0x80,   // the window looks for a frame broken off after each piece
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rkfuzz::Input in(data, size);
    uint8_t flags = in.byte();
    size_t piece = in.byte();
    if (piece == 0) piece = 256;
    size_t bufSize = in.byte();
    DWORD pause = in.byte() * 32u;
    rkfuzz::Port port(in.rest(), in.left(), nullptr);
    port.framed = true;
    SetLogComm(port.hPort, 1, (flags & kChecksum) ? 1 : 0);
    SetComFlags(port.hPort, COMF_TIMEOUTMSG, (flags & kTimeoutMsg) ? COMF_TIMEOUTMSG : 0);

    // An answer buffer of exactly the size asked for: a write past it is caught.
    std::vector<BYTE> request(bufSize * 5 + 1, 0x5A);
    BYTE *answer = static_cast<BYTE *>(malloc(bufSize ? bufSize : 1));
    switch (flags & kScenario) {
    case 1:  // blocks going out, acknowledgements awaited; no answer target
        LinkTransmitFn(port.hPort, request.data(), static_cast<DWORD>(request.size()), 0, nullptr, nullptr);
        break;
    case 3:
        SetComFlags(port.hPort, COMF_SYNC, COMF_SYNC);
        [[fallthrough]];
    case 2:
        LinkTransmitSysControl(port.hPort, request.data(), bufSize % 64, answer, nullptr, bufSize);
        break;
    default:
        break;
    }
    rkfuzz::pump();

    size_t half = in.left() / 2;
    if (flags & kFailRead) port.line->failAfter(half);
    size_t fed = 0;
    bool flushed = false;
    std::vector<BYTE> dest(RK_RECEIPT_SIZE);
    for (int rounds = 0; !port.line->exhausted() && rounds < 4096; ++rounds) {
        port.line->arrive(piece);
        fed += piece;
        if ((flags & kFlush) && !flushed && fed >= half) {
            FlushQueues(port.hPort);
            flushed = true;
        }
        if ((flags & kPoll) && fed >= half)
            RKLogPollComm(port.hPort, 0, dest.data());
        else
            port.announce();
        rkfuzz::advanceClock(pause);
        if (flags & kGapCheck) {
            SendMessageA(port.hPort, RKM_FRAME_CHECK, 0, 0);
            rkfuzz::pump();
        }
    }
    // What is still waiting, then silence long enough for the idle checks.
    for (int i = 0; i < 3 && port.line->unread(); ++i) port.announce();
    rkfuzz::advanceClock(10000);
    port.announce();
    free(answer);
    return 0;
}

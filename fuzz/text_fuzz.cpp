// The text protocol's receive engine: any bytes from the peer, in pieces of any size,
// with the host's completeness test ending messages at a terminator, at a length, or
// never; optionally a pending answer buffer, and polls taking part of the bytes.
//
// Input: a flags byte, the terminator or length, the answer size or poll count, the
// piece size, the peer's pause after each piece (in 32 ms), then the peer's bytes.
#include "port_harness.h"

namespace {

enum : uint8_t {
    kTest = 0x03,        // completeness test: 0 none, 1 terminator, 2 length, 3 never
    kAnswer = 0x04,      // a request waits with an answer buffer
    kPoll = 0x08,        // the second half of the bytes taken by polls
    kSync = 0x10,        // COMF_SYNC
    kTrailing = 0x20,    // trailing bytes on polls
    kFailRead = 0x40,    // reads fail after the first half
};

uint8_t g_test, g_param;

BOOL CALLBACK isComplete(HWND, WORD cb, LPBYTE buf) {
    switch (g_test) {
    case 1: return cb > 0 && buf[cb - 1] == g_param;
    case 2: return cb >= g_param;
    default: return FALSE;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rkfuzz::Input in(data, size);
    uint8_t flags = in.byte();
    g_test = flags & kTest;
    g_param = in.byte();
    uint8_t count = in.byte();
    size_t piece = in.byte();
    if (piece == 0) piece = 256;
    DWORD pause = in.byte() * 32u;
    rkfuzz::Port port(in.rest(), in.left(), g_test ? isComplete : nullptr);
    if (flags & kSync) SetComFlags(port.hPort, COMF_SYNC, COMF_SYNC);
    if (flags & kTrailing) RkSetComNumTrailingBytesOnPoll(port.hPort, count % 8);

    // An answer buffer of exactly the size the request gave: a write past it is caught.
    BYTE *answer = static_cast<BYTE *>(malloc(count ? count : 1));
    static const BYTE request[] = {'I', 'D', '?', '\r'};
    if (flags & kAnswer)
        port.pcs->pfnTransmit(port.pcs, request, sizeof request, answer, count, 1000);
    else
        RKLogTransmitFn(port.hPort, request, sizeof request);

    size_t half = in.left() / 2, fed = 0;
    if (flags & kFailRead) port.line->failAfter(half);
    std::vector<BYTE> dest(RK_RECEIPT_SIZE);
    for (int rounds = 0; !port.line->exhausted() && rounds < 4096; ++rounds) {
        port.line->arrive(piece);
        fed += piece;
        if ((flags & kPoll) && fed >= half) {
            if (rounds & 1) PollCommExt(port.hPort, g_param, dest.data());
            else RKLogPollComm(port.hPort, count, dest.data());
        } else {
            port.announce();
        }
        RKCopyReceipt(port.hPort, RK_RECEIPT_SIZE, dest.data());
        rkfuzz::advanceClock(pause);
    }
    for (int i = 0; i < 3 && port.line->unread(); ++i) port.announce();
    free(answer);
    return 0;
}

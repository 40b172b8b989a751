// What the port record keeps for the capture (RKCOM_TRACE): its interface in the file.
#pragma once

#include <atomic>

struct RkTracePort {
    // The port's interface in the capture file; -1 while nothing is captured, which is
    // all a byte crossing the line costs then. Set by InitComm, read by every thread
    // that moves bytes.
    std::atomic<int> nIf{-1};
    // The file sender is under way: its bytes are XMODEM-1K, not text messages.
    std::atomic<bool> fFileSend{false};
    // The transport carries one request and its answer per Write (HTTP, USB).
    std::atomic<bool> fRequest{false};
};

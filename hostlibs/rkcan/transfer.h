// Segmented transfer of one message between two CAN identifiers, after ISO 15765-2
// (PROTOCOL.md, "Segmented transfer").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus.h"

namespace rkcan {

constexpr unsigned kBlockSize = 32;   // consecutive frames per flow-control block
constexpr unsigned kMaxWaits = 64;    // flow-control "wait" frames accepted in a row

struct Link {
    Bus *bus;
    std::uint32_t txId;   // our frames
    std::uint32_t rxId;   // the peer's frames
    DWORD timeOut;        // bound of each wait for the peer, ms
};

// 0, or RKCAN_E_TIMEOUT / RKCAN_E_ABORTED / RKCAN_E_OVERFLOW / RKCAN_E_NOTREADY.
long SendMessage(const Link &l, const std::uint8_t *p, std::size_t n);

struct ReceiveOptions {
    std::size_t maxLen = 0;
    // Called with the first bytes of a message (at least 2) and its whole length: false
    // ignores the message, as a late answer to an earlier request.
    std::function<bool(const std::uint8_t *, std::size_t, std::size_t)> accept;
    // After each flow-control block and at the end: blocks done, blocks in all, bytes so far.
    // false stops the transfer.
    std::function<bool(unsigned, unsigned, std::size_t)> progress;
};

// 0 and the message in out, or RKCAN_E_TIMEOUT / _SEQUENCE / _OVERFLOW / _CANCELLED /
// _NOTREADY.
long ReceiveMessage(const Link &l, const ReceiveOptions &o, std::vector<std::uint8_t> &out);

}  // namespace rkcan

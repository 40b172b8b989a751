// CAN identifiers of the protocol (PROTOCOL.md, "Identifiers").
#pragma once

#include <cstdint>

namespace rkcan {

constexpr std::uint32_t kIdTimeStamp = 0x080;    // time-stamp trigger, to all clients
constexpr std::uint32_t kIdEnumQuery = 0x0F0;    // arbiter: who is there
constexpr std::uint32_t kIdEnumAnswer = 0x100;   // + client id: here I am
constexpr std::uint32_t kIdTransferFirst = 0x600;
constexpr std::uint32_t kIdToClient = 0x600;     // + client id: host to client
constexpr std::uint32_t kIdFromClient = 0x700;   // + client id: client to host

}  // namespace rkcan

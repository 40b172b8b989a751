// The bus under the CAN library: classic CAN frames with 11-bit identifiers, sent to every
// other participant, received with a time limit. Two backends: SocketCAN and the virtual bus.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rkcan {

struct Frame {
    std::uint32_t id = 0;    // 11-bit identifier
    std::uint8_t dlc = 0;    // 0..8
    std::uint8_t data[8] = {};
};

class Bus {
public:
    virtual ~Bus() {}
    // false when the frame could not be put on the bus.
    virtual bool Send(const Frame &f) = 0;
    // Frames that follow each other without a gap, in this order; false at the first that
    // could not be put on the bus.
    virtual bool SendBlock(const Frame *f, std::size_t n) {
        for (std::size_t i = 0; i < n; i++)
            if (!Send(f[i])) return false;
        return true;
    }
    // 1: a frame was received; 0: none within ms; -1: the bus failed.
    virtual int Receive(Frame &f, DWORD ms) = 0;
    // Drops what was received and not read yet (at most a socket buffer's worth: frames that
    // keep coming do not hold the next request up).
    virtual void Drain() {
        Frame f;
        for (int i = 0; i < 4096 && Receive(f, 0) == 1; i++) {}
    }
    // Tries to run the bus at this bit rate; logs when it cannot.
    virtual void ApplyBitRate(DWORD bitRate) = 0;
    virtual std::string Name() const = 0;
};

// Where the bus is, from the registry value "CanBus" under the library's key:
//   absent, empty or "virtual"  the virtual bus on its default port;
//   "virtual:PORT"              the virtual bus whose first slot is UDP port PORT;
//   anything else               a SocketCAN interface of that name (for example "can0").
struct BusConfig {
    bool socketcan = false;
    std::string ifname;
    unsigned short vport = 0;
};
BusConfig ReadBusConfig();

// The virtual bus: participants on this machine, each on a UDP port of 127.0.0.1 in a range
// of slots. See PROTOCOL.md.
constexpr unsigned short kDefaultVirtualPort = 47130;
constexpr int kVirtualSlots = 32;
std::unique_ptr<Bus> OpenVirtualBus(unsigned short firstPort);
// nullptr (and a log line) when the interface cannot be opened; on systems without
// SocketCAN always nullptr.
std::unique_ptr<Bus> OpenSocketCan(const std::string &ifname);
// True when a SocketCAN interface of that name exists.
bool SocketCanExists(const std::string &ifname);

std::unique_ptr<Bus> OpenConfiguredBus();

}  // namespace rkcan

// rksim USB instruments: simulated USB instruments that the USB driver library's simulator
// backend reaches over a local TCP socket. Instruments are attached and detached on demand
// while clients are connected; each speaks the transfer header protocol on its bulk
// endpoints and can be told to misbehave.
//
//   rksim::UsbBus bus;
//   unsigned port = bus.start();              // 127.0.0.1:port is the "usbsim" setting
//   auto id = bus.attach({.serial = "4711"});
//   ...
//   bus.detach(id);
//
// Wire (all numbers little-endian). A message is u32 length of what follows, u8 type, body.
//   bus -> client  1 ATTACH  u32 dev, u16 n, device descriptor (n bytes), u16 m, configuration
//                            descriptor with its interfaces and endpoints (m bytes)
//                  2 DETACH  u32 dev
//                  3 REPLY   u32 req, u32 status, u32 n, n bytes of data
//   client -> bus 10 BULK    u32 req, u32 dev, u8 endpoint, u32 length, u32 time-out ms,
//                            OUT: length bytes of data
//                 11 CONTROL u32 req, u32 dev, 8-byte setup packet, u32 time-out ms, OUT data
//                 12 STRING  u32 req, u32 dev, u8 index, u16 language, u32 max bytes
//                 13 RESET   u32 req, u32 dev, u8 endpoint
// REPLY status: 0 done, 1 stall, 2 time-out, 3 no such device, 4 bad request.
// A client gets ATTACH for every instrument present when it connects, then one per arrival.
// Requests are answered in order; an IN transfer that has nothing to give waits for its
// time-out (a detach ends it at once with status 3).
//
// The transfer header protocol, instrument side: an 8-byte header on the OUT endpoint holds
// a signed length, -N (the host sends N bytes) or +N (the host reads N bytes); the next IN
// transfer gets the chunk size (u32, then 4 zero bytes); then the data move in pieces of at
// most the chunk size. A request received whole is answered by `respond`; a read gives at
// most the answer's length, the last piece short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rksim {

using UsbBytes = std::vector<std::uint8_t>;

enum class UsbFault {
    None,
    StallHeader,        // the transfer header is stalled
    ZeroChunk,          // the chunk-size answer is 0 (the instrument refuses)
    ShortChunkAnswer,   // the chunk-size answer is 3 bytes instead of 8
    StallData,          // the first data piece is stalled
    Timeout,            // the data phase never completes (reads wait for their time-out)
    DetachMidTransfer,  // the instrument is unplugged after the first data piece
};

// One-shot faults: `phase` 0 is the next transfer to the instrument, 1 the next from it.
struct UsbFaultPlan {
    UsbFault fault = UsbFault::None;
    int phase = 1;
};

struct UsbInstrumentConfig {
    std::string serial = "1";      // the serial-number string (ASCII)
    std::uint16_t vid = 0x1209;
    std::uint16_t pid = 0x7232;
    std::uint8_t ep_in = 0x81;      // 0: no bulk IN endpoint
    std::uint8_t ep_out = 0x02;     // 0: no bulk OUT endpoint
    std::uint32_t chunk = 64;       // the chunk size it answers
    std::uint16_t serial_lang = 0;  // 0: any language id; else the only one it knows
    std::map<std::string, std::string> answers;       // request -> answer
    std::function<UsbBytes(const UsbBytes &)> respond; // overrides answers; default: echo
    bool silent_strings = false;    // string descriptor requests are never answered
    bool silent_resets = false;     // pipe resets are never answered
};

// What the instrument saw, in order (for tests).
struct UsbRecord {
    enum Kind { Header, ChunkAnswer, DataOut, DataIn, Control, Reset, String } kind;
    std::int64_t value = 0;     // Header: the signed length; ChunkAnswer: the chunk size;
                                // Control: the setup packet's first byte; Reset: endpoint;
                                // String: the language id
    std::uint32_t length = 0;   // bytes moved
};

class UsbBus {
public:
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus &) = delete;
    UsbBus &operator=(const UsbBus &) = delete;

    // Listens on 127.0.0.1 (port 0: any free one); returns the port.
    unsigned start(unsigned port = 0);
    void stop();
    unsigned port() const { return port_; }
    std::string address() const;  // "127.0.0.1:PORT"

    std::uint32_t attach(const UsbInstrumentConfig &cfg);
    bool detach(std::uint32_t dev);
    bool detach_serial(const std::string &serial);
    std::uint32_t id_of(const std::string &serial);  // 0: none
    void inject(std::uint32_t dev, UsbFaultPlan plan);
    std::vector<UsbRecord> records(std::uint32_t dev);
    std::vector<std::string> requests(std::uint32_t dev);  // requests received whole
    std::size_t clients();                                  // connected clients
    bool verbose = false;

private:
    struct Instrument;
    struct Client;
    void acceptLoop();
    void serve(std::shared_ptr<Client> c);
    void broadcast(const UsbBytes &msg);
    void handle(Client &c, const UsbBytes &msg);
    std::shared_ptr<Instrument> find(std::uint32_t dev);

    std::mutex mu_;
    std::condition_variable cv_;  // wakes reads that wait (detach, stop)
    std::map<std::uint32_t, std::shared_ptr<Instrument>> devs_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::uint32_t next_ = 1;
    int lfd_ = -1;
    unsigned port_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> servers_;
};

}  // namespace rksim

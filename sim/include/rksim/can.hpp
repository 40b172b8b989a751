// rksim CAN clients: instruments on the virtual CAN bus that answer the CAN library's reads
// and writes of objects, list themselves to the arbiter and keep the last time-stamp trigger.
// The bus join and the segmented transfer here are written independently of the library.
//
//   rksim::CanConfig cfg;
//   cfg.bus_port = 47300;
//   cfg.client_ids = {5};
//   rksim::CanSimulator sim(cfg);
//   sim.set_object(5, 0x2000, 0, data);
//   sim.start();        // throws when the bus cannot be joined
//   ...
//   sim.stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace rksim {

using CanBytes = std::vector<std::uint8_t>;

struct CanFaults {
    std::set<long long> drop_tx;     // these frames we send (0-based count) never go out
    std::uint32_t drop_tx_every = 0; // and every Nth one (counted from 1)
    std::set<long long> drop_rx;     // these transfer frames we receive (0-based) are lost
    long long delay_tx = -1;         // this frame we send (0-based) goes out ...
    int delay_ms = 0;                // ... this late
    long long leave_after_tx = -1;   // leave the bus, without a word, after this many frames
};

struct CanConfig {
    std::uint16_t bus_port = 47130;  // first slot of the virtual bus
    std::vector<std::uint8_t> client_ids{5};
    unsigned block_size = 16;        // consecutive frames we take per flow-control frame
    int timeout_ms = 2000;           // a transfer silent this long is dropped
    CanFaults faults;
    bool verbose = false;
};

// Objects every client has from the start; 0x1000 cannot be written.
constexpr std::uint16_t kCanObjDeviceType = 0x1000;  // 4 bytes: "RKS1"
constexpr std::uint16_t kCanObjTimeStamp = 0x1013;   // 6 bytes: the last trigger as received

class CanSimulator {
public:
    explicit CanSimulator(CanConfig cfg);
    ~CanSimulator();
    CanSimulator(const CanSimulator&) = delete;
    CanSimulator& operator=(const CanSimulator&) = delete;

    void start();
    void stop();
    bool running() const { return running_; }

    void set_object(std::uint8_t client, std::uint16_t obj, std::uint8_t sub, CanBytes data);
    std::optional<CanBytes> object(std::uint8_t client, std::uint16_t obj, std::uint8_t sub) const;
    // The last time-stamp trigger: time and sequence.
    std::optional<std::pair<std::uint32_t, std::uint16_t>> last_trigger() const;
    std::uint64_t frames_sent() const { return sent_; }
    std::uint64_t requests_served() const { return served_; }
    // Replaces the faults (counters start again).
    void set_faults(const CanFaults& f);

    struct Impl;

private:
    CanConfig cfg_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<bool> running_{false}, stop_{false};
    std::atomic<std::uint64_t> sent_{0}, served_{0};
    void run();
};

}  // namespace rksim

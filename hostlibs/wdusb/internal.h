// Inside the USB driver library: a session per WDU_Init, the devices it reports, and the
// backends (simulated instruments, libusb) behind the same few operations.
#pragma once

#include <wdu.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wdu {

using Bytes = std::vector<std::uint8_t>;
using DevId = std::uint64_t;  // a backend's own name for one device

class Session;

// One backend serves one session. Reports go to the session (any thread); the operations
// are called from host threads, also while reports are delivered.
class Backend {
public:
    virtual ~Backend() {}
    // Starts the reports (devices present first); returns a status.
    virtual DWORD start() = 0;
    // No report comes once it returns; operations under way end soon after.
    virtual void stop() = 0;
    // A device that the session did not take (attach callback FALSE, match table).
    virtual void release(DevId dev) {}
    virtual DWORD stringDesc(DevId dev, BYTE index, WORD lang, Bytes &text) = 0;
    virtual DWORD bulk(DevId dev, DWORD ep, bool read, void *buf, DWORD len, DWORD *done, DWORD timeout) = 0;
    virtual DWORD control(DevId dev, const BYTE setup[8], bool read, void *buf, DWORD len, DWORD *done,
                          DWORD timeout) = 0;
    virtual DWORD resetPipe(DevId dev, DWORD ep) = 0;
};

// The descriptors of one device in the library's structures (all storage owned here).
struct DeviceInfo {
    WDU_DEVICE dev{};
    WDU_CONFIGURATION config{};
    std::vector<WDU_INTERFACE> ifaces;
    std::vector<std::vector<WDU_ALTERNATE_SETTING>> alts;
    std::deque<std::vector<WDU_ENDPOINT_DESCRIPTOR>> eps;
    // From the raw device descriptor and the configuration with its interfaces and
    // endpoints; false when they are malformed.
    bool parse(const Bytes &devDesc, const Bytes &cfgDesc);
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(const WDU_MATCH_TABLE *tables, DWORD n, const WDU_EVENT_TABLE &events);
    ~Session();
    DWORD start();
    void stop();
    Backend *backend() { return backend_.get(); }
    // Whether a device with these ids can match (a backend need not open the others).
    bool wantsIds(WORD vid, WORD pid) const;

    // From the backend, on any thread: queued and delivered in order on the callback thread.
    void reportAttach(DevId dev, const Bytes &devDesc, const Bytes &cfgDesc);
    void reportDetach(DevId dev);

private:
    struct Event {
        bool attach;
        DevId dev;
        Bytes devDesc, cfgDesc;
    };
    void run();
    bool matches(const WDU_DEVICE &d) const;
    void deliver(Event &e);

    std::vector<WDU_MATCH_TABLE> tables_;
    WDU_EVENT_TABLE events_;
    std::unique_ptr<Backend> backend_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
    bool stopping_ = false;
    std::thread thread_;
    struct Attached {
        DevId dev;
        WDU_DEVICE_HANDLE handle;
        std::unique_ptr<DeviceInfo> info;
    };
    std::vector<Attached> attached_;  // callback thread only
};

// Device handles: unique for the life of the process, so a stale one names nothing.
struct HandleTarget {
    std::shared_ptr<Session> session;
    DevId dev = 0;
};
WDU_DEVICE_HANDLE handleAdd(const std::shared_ptr<Session> &s, DevId dev);
void handleRemove(WDU_DEVICE_HANDLE h);
bool handleFind(WDU_DEVICE_HANDLE h, HandleTarget &out);

// The simulator's address from the setting "usbsim" (registry) or RKCOM_USBSIM; empty when
// none is set.
std::string simAddress();
std::unique_ptr<Backend> makeSimBackend(Session *s, const std::string &address);
// nullptr where this build has no USB stack.
std::unique_ptr<Backend> makeUsbBackend(Session *s);
// How this build's USB stack reports its failures as statuses.
DWORD mapUsbError(int err);

// Settings under the rkcom key (HKLM), read where used.
bool regString(const char *name, std::string &out);

// A byte stream to HOST:PORT (the simulator link), per system.
//
// Where sharedWaits() is true, a thread that waits for its own reply may read the link
// itself (one reader at a time), and the background reader waits for input only while no
// requester reads; elsewhere only the background reader reads, and its read waits.
class Link {
public:
    static std::unique_ptr<Link> connect(const std::string &address);
    virtual ~Link() {}
    virtual bool send(const void *p, size_t n) = 0;
    virtual bool sharedWaits() const = 0;
    // The background reader's wait: until input (or the end of the stream) is there or
    // kick() is called; -1 when it failed.
    virtual int waitInput() = 0;
    virtual void kick() {}
    virtual void clearKick() {}
    // What is there or comes within ms (-1: no limit; 0: only what is there), up to n
    // bytes: >0 bytes, 0 the stream ended, -1 nothing came, -2 failed.
    virtual long recvSome(void *p, size_t n, int ms) = 0;
    virtual void shutdown() = 0;  // wakes every wait and read
};

}  // namespace wdu

// Simulated USB instruments on a local TCP socket (see rksim/usb.hpp for the wire).
#include "rksim/usb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace rksim {

namespace {

// Offers simulated USB instruments to clients over a loopback TCP socket. An accept thread greets
// each client with the instruments present and starts a thread for it, which reads framed requests
// and passes them to handle. There each bulk transfer moves the instrument through header, chunk
// answer and data phase, with planned faults applied on the way. mu_ guards the instruments, the
// client list and the stop flag, while cv_ wakes requests that wait on a quiet device. Arrivals
// and removals are broadcast with mu_ held, but replies are sent after it is released.
enum : std::uint8_t { kAttach = 1, kDetach = 2, kReply = 3, kBulk = 10, kControl = 11, kString = 12, kReset = 13 };
enum : std::uint32_t { kDone = 0, kStall = 1, kTimeout = 2, kNoDevice = 3, kBad = 4 };

void put16(UsbBytes &b, std::uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
// Least significant byte first, whatever the byte order of the machine.
void put32(UsbBytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// The top byte is made unsigned before the shift, since 0x80 and above would not fit a signed int
// there.
std::uint32_t get32(const std::uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t get16(const std::uint8_t *p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// The length counts the type byte but not itself: a body of 12 bytes is announced as 13.
UsbBytes message(std::uint8_t type, const UsbBytes &body) {
    UsbBytes m;
    put32(m, std::uint32_t(body.size() + 1));
    m.push_back(type);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// TCP may deliver a message in pieces, so it loops until n bytes are in. False means the peer
// closed or the read failed; part of the buffer may then be filled.
bool readAll(int fd, void *buf, std::size_t n) {
    auto *p = static_cast<std::uint8_t *>(buf);
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

UsbBytes deviceDescriptor(const UsbInstrumentConfig &c) {
    UsbBytes d{18, 1};
    put16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put16(d, c.vid);
    put16(d, c.pid);
    put16(d, 0x0100);
    // Indexes 1, 2 and 3 name the maker, product and serial strings that handle serves for
    // kString.
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

UsbBytes configDescriptor(const UsbInstrumentConfig &c) {
    // An endpoint set to 0 is absent and is left out of both this count and the descriptors below.
    std::uint8_t eps = std::uint8_t((c.ep_in ? 1 : 0) + (c.ep_out ? 1 : 0));
    UsbBytes d{9, 2};
    // The total covers everything that follows too: 32 bytes with both endpoints, 25 with one.
    put16(d, std::uint16_t(9 + 9 + 7 * eps));
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, eps, 0xFF, 0, 0, 0});
    for (std::uint8_t ep : {c.ep_in, c.ep_out}) {
        if (!ep) continue;
        d.insert(d.end(), {7, 5, ep, 2});
        put16(d, 64);
        d.push_back(0);
    }
    return d;
}

// An arrival: the instrument's id and its descriptors.
UsbBytes attachMessage(std::uint32_t id, const UsbInstrumentConfig &cfg) {
    UsbBytes body;
    put32(body, id);
    UsbBytes dd = deviceDescriptor(cfg), cd = configDescriptor(cfg);
    put16(body, std::uint16_t(dd.size()));
    body.insert(body.end(), dd.begin(), dd.end());
    put16(body, std::uint16_t(cd.size()));
    body.insert(body.end(), cd.begin(), cd.end());
    return message(kAttach, body);
}

// Each byte becomes one 16-bit unit, so "AB" gives 41 00 42 00. This suits ASCII; multi-byte UTF-8
// is not decoded.
UsbBytes utf16(const std::string &s) {
    UsbBytes b;
    for (unsigned char ch : s) put16(b, ch);
    return b;
}

}  // namespace

// State of one instrument, guarded by mu_. It is held by shared_ptr, so a request waiting on it
// can outlive its removal from devs_.
struct UsbBus::Instrument {
    std::uint32_t id = 0;
    UsbInstrumentConfig cfg;
    bool present = true;
    // Idle expects an 8-byte header and Chunk a read of the chunk answer. Then a negative header
    // leads to Out and a positive one to In, and both return to Idle.
    enum State { Idle, Chunk, Out, In } st = Idle;
    std::int64_t header = 0;
    std::uint32_t left = 0;     // bytes of the data phase still to move
    std::uint32_t pieces = 0;   // data pieces moved in this phase
    // The fault for the current exchange, picked when its header arrives.
    UsbFault cur = UsbFault::None;
    // Once set, transfers on that endpoint stall until a kReset for it; starting over by control
    // request does not clear them.
    bool haltOut = false, haltIn = false;
    // req gathers the pieces of a write. ans stays after it has been read, so a second read gets
    // the same answer again.
    UsbBytes req, ans;
    std::size_t ansPos = 0;
    std::vector<UsbFaultPlan> plans;
    std::vector<UsbRecord> rec;
    std::vector<std::string> reqs;
};

struct UsbBus::Client {
    int fd = -1;
    // Replies come from the client's own thread and broadcasts from others; the lock keeps their
    // bytes from mixing.
    std::mutex wmu;
    void send(const UsbBytes &m) {
        std::lock_guard<std::mutex> g(wmu);
        std::size_t off = 0;
        while (off < m.size()) {
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
            // that would end the process.
            ssize_t w = ::send(fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                return;  // the client went; its reader notices
            }
            off += std::size_t(w);
        }
    }
};

UsbBus::UsbBus() = default;
UsbBus::~UsbBus() { stop(); }

std::string UsbBus::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Returns the port in use, or 0 on failure. Asking for port 0 lets the system choose, and
// getsockname then tells which one it took.
unsigned UsbBus::start(unsigned port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0) return 0;
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(lfd_);
        lfd_ = -1;
        return 0;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return port_;
}

// Wakes each blocked thread before joining it: shutdown for those in recv or accept, cv_ for those
// waiting in handle. A second call returns early.
void UsbBus::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (lfd_ < 0 && !acceptor_.joinable()) return;
        stopping_ = true;
        // Only shut down here; each serve thread closes its own descriptor.
        for (auto &c : clients_) ::shutdown(c->fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (lfd_ >= 0) ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    // Closed only after the acceptor has ended, so its accept cannot hit a reused descriptor
    // number.
    if (lfd_ >= 0) ::close(lfd_);
    lfd_ = -1;
    std::vector<std::thread> servers;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Taken out under the lock but joined without it, because each serve thread needs mu_ to
        // finish. The acceptor is gone, so no thread can be added any more.
        servers.swap(servers_);
    }
    for (auto &t : servers) t.join();
}

void UsbBus::acceptLoop() {
    for (;;) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Client>();
        c->fd = fd;
        std::lock_guard<std::mutex> g(mu_);
        // A connection accepted while stop was running missed its shutdown pass, so it is closed
        // here instead of getting a thread.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Joining the list and getting the present instruments happen under one lock, so the
        // client neither misses an arrival nor sees it twice.
        clients_.push_back(c);
        // The instruments already plugged in, before any later arrival.
        for (auto &[id, d] : devs_) c->send(attachMessage(id, d->cfg));
        servers_.emplace_back([this, c] { serve(c); });
    }
}

// Handles one request at a time, so a waiting request also holds up the later ones of the same
// client.
void UsbBus::serve(std::shared_ptr<Client> c) {
    for (;;) {
        std::uint8_t lenb[4];
        if (!readAll(c->fd, lenb, 4)) break;
        std::uint32_t len = get32(lenb);
        // Zero leaves no room for the type byte, and the 64 MiB cap is checked before the buffer
        // is allocated.
        if (len == 0 || len > (64u << 20)) break;
        UsbBytes msg(len);
        if (!readAll(c->fd, msg.data(), len)) break;
        handle(*c, msg);
    }
    // Removal and close share the lock, so stop and broadcast never touch a descriptor that is
    // already closed.
    std::lock_guard<std::mutex> g(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    ::close(c->fd);
}

std::size_t UsbBus::clients() {
    std::lock_guard<std::mutex> g(mu_);
    return clients_.size();
}

void UsbBus::broadcast(const UsbBytes &msg) {
    // Called with mu_ held, so that arrivals and removals reach every client in one order.
    for (auto &c : clients_) c->send(msg);
}

// Clients hear of the instrument before attach returns its id.
std::uint32_t UsbBus::attach(const UsbInstrumentConfig &cfg) {
    std::lock_guard<std::mutex> g(mu_);
    auto d = std::make_shared<Instrument>();
    d->id = next_++;
    d->cfg = cfg;
    devs_[d->id] = d;
    broadcast(attachMessage(d->id, cfg));
    if (verbose) fprintf(stderr, "rksim usb: attach %u serial %s\n", d->id, cfg.serial.c_str());
    return d->id;
}

bool UsbBus::detach(std::uint32_t dev) {
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = devs_.find(dev);
        if (it == devs_.end()) return false;
        // Requests already waiting hold their own pointer, so this flag is how they learn of the
        // removal.
        it->second->present = false;
        devs_.erase(it);
        UsbBytes body;
        put32(body, dev);
        broadcast(message(kDetach, body));
        if (verbose) fprintf(stderr, "rksim usb: detach %u\n", dev);
    }
    // Ends the waits in handle, which then report kNoDevice.
    cv_.notify_all();
    return true;
}

// Returns the first match in map order if serials repeat, and 0 when there is none.
std::uint32_t UsbBus::id_of(const std::string &serial) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &[i, d] : devs_)
        if (d->cfg.serial == serial) return i;
    return 0;
}

bool UsbBus::detach_serial(const std::string &serial) {
    std::uint32_t id = id_of(serial);
    // id_of has released mu_ by now, as detach locks it again. An instrument removed in between
    // just gives false.
    return id && detach(id);
}

// Plans queue up, and each is used once by the next header of its phase. An unknown id is ignored.
void UsbBus::inject(std::uint32_t dev, UsbFaultPlan plan) {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = devs_.find(dev); it != devs_.end()) it->second->plans.push_back(plan);
}

// Returns a copy; the records go with the instrument, so a detached id gives an empty list.
std::vector<UsbRecord> UsbBus::records(std::uint32_t dev) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devs_.find(dev);
    return it == devs_.end() ? std::vector<UsbRecord>{} : it->second->rec;
}

std::vector<std::string> UsbBus::requests(std::uint32_t dev) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devs_.find(dev);
    return it == devs_.end() ? std::vector<std::string>{} : it->second->reqs;
}

// The caller must hold mu_; the pointer it gets keeps the instrument alive after the map entry is
// gone.
std::shared_ptr<UsbBus::Instrument> UsbBus::find(std::uint32_t dev) {
    auto it = devs_.find(dev);
    return it == devs_.end() ? nullptr : it->second;
}

void UsbBus::handle(Client &c, const UsbBytes &msg) {
    std::uint8_t type = msg[0];
    const std::uint8_t *p = msg.data() + 1;
    std::size_t n = msg.size() - 1;
    // Without the request id and device id there is nothing to address a reply to, so none is
    // sent.
    if (n < 8) return;
    std::uint32_t req = get32(p), devId = get32(p + 4);
    std::uint32_t status = kDone;
    UsbBytes data;
    bool unplugAfter = false, silent = false;
    {
        std::unique_lock<std::mutex> g(mu_);
        auto d = find(devId);
        // Waits as a device that has nothing to send: until the time-out, a detach or the end.
        auto idle = [&](std::uint32_t ms) {
            auto gone = [&] { return stopping_ || !d->present; };
            // A time-out of 0 waits without limit. Both waits release mu_, so other clients go on
            // and detach can get in.
            if (ms == 0) cv_.wait(g, gone);
            else cv_.wait_for(g, std::chrono::milliseconds(ms), gone);
            status = d->present ? kTimeout : kNoDevice;
        };
        if (!d) {
            status = kNoDevice;
        } else if (type == kBulk && n >= 17) {
            std::uint8_t ep = p[8];
            std::uint32_t len = get32(p + 9), to = get32(p + 13);
            const std::uint8_t *out = p + 17;
            // The top bit of a USB endpoint address marks the direction towards the host.
            bool in = ep & 0x80;
            if ((in && ep != d->cfg.ep_in) || (!in && ep != d->cfg.ep_out) || (!in && n - 17 < len)) {
                status = kBad;
            } else if (in ? d->haltIn : d->haltOut) {
                status = kStall;
            } else if (!in) {
                if (d->st == Instrument::Idle) {
                    if (len != 8) {
                        status = kStall;
                        d->haltOut = true;
                    } else {
                        // The sign gives the direction: FB FF FF FF reads as -5, so the host will
                        // send 5 bytes. A positive value is the most it wants to read.
                        d->header = std::int32_t(get32(out));
                        d->rec.push_back({UsbRecord::Header, d->header, 8});
                        int phase = d->header < 0 ? 0 : 1;
                        d->cur = UsbFault::None;
                        // Takes the first plan for this phase and leaves the others queued. The
                        // break is needed because erase invalidates the iterator.
                        for (auto it = d->plans.begin(); it != d->plans.end(); ++it)
                            if (it->phase == phase) {
                                d->cur = it->fault;
                                d->plans.erase(it);
                                break;
                            }
                        if (d->cur == UsbFault::StallHeader || d->header == 0) {
                            status = kStall;
                            d->haltOut = true;
                        } else {
                            d->st = Instrument::Chunk;
                            // header is 64 bits wide, so negating even the lowest 32-bit value
                            // does not overflow.
                            d->left = std::uint32_t(d->header < 0 ? -d->header : d->header);
                            d->pieces = 0;
                            data.resize(0);
                        }
                    }
                } else if (d->st == Instrument::Out) {
                    if (d->cur == UsbFault::StallData && d->pieces == 0) {
                        status = kStall;
                        d->haltOut = true;
                        d->st = Instrument::Idle;
                    } else if (d->cur == UsbFault::Timeout) {
                        // The state does not change, so further pieces time out as well until a
                        // control request starts the instrument over.
                        idle(to);
                    } else if (len > d->left) {
                        // More data than the header announced.
                        status = kStall;
                        d->haltOut = true;
                        d->st = Instrument::Idle;
                    } else {
                        d->req.insert(d->req.end(), out, out + len);
                        d->left -= len;
                        d->rec.push_back({UsbRecord::DataOut, 0, len});
                        // This piece is still accepted and answered; the removal comes after the
                        // reply.
                        if (d->cur == UsbFault::DetachMidTransfer && d->pieces == 0) unplugAfter = true;
                        ++d->pieces;
                        if (d->left == 0) {
                            std::string text(d->req.begin(), d->req.end());
                            d->reqs.push_back(text);
                            // The callback wins over the table, and with neither the request
                            // itself is the answer. It runs with mu_ held, so it must not call
                            // methods of this bus that lock it.
                            if (d->cfg.respond) {
                                d->ans = d->cfg.respond(d->req);
                            } else if (auto a = d->cfg.answers.find(text); a != d->cfg.answers.end()) {
                                d->ans.assign(a->second.begin(), a->second.end());
                            } else {
                                d->ans = d->req;
                            }
                            d->req.clear();
                            d->st = Instrument::Idle;
                        }
                    }
                } else {
                    // Data where a read was due: the instrument is out of step.
                    status = kStall;
                    d->haltOut = true;
                    d->st = Instrument::Idle;
                }
            } else {  // IN
                if (d->st == Instrument::Chunk) {
                    std::uint32_t chunk = d->cur == UsbFault::ZeroChunk ? 0 : d->cfg.chunk;
                    put32(data, chunk);
                    put32(data, 0);
                    if (d->cur == UsbFault::ShortChunkAnswer) data.resize(3);
                    // Never more than the host asked for, whatever the fault made of the answer.
                    if (data.size() > len) data.resize(len);
                    d->rec.push_back({UsbRecord::ChunkAnswer, chunk, std::uint32_t(data.size())});
                    // No data phase follows a zero or cut answer; the instrument expects a new
                    // header.
                    if (chunk == 0 || d->cur == UsbFault::ShortChunkAnswer) {
                        d->st = Instrument::Idle;
                    } else if (d->header < 0) {
                        d->st = Instrument::Out;
                    } else {
                        d->st = Instrument::In;
                        d->ansPos = 0;
                        // The shorter of answer and request: 100 asked with 64 stored leaves 64 to
                        // give.
                        d->left = std::uint32_t(std::min<std::size_t>(d->ans.size(), d->left));
                    }
                } else if (d->st == Instrument::In) {
                    if (d->cur == UsbFault::StallData && d->pieces == 0) {
                        status = kStall;
                        d->haltIn = true;
                        d->st = Instrument::Idle;
                    } else if (d->cur == UsbFault::Timeout) {
                        idle(to);
                    } else {
                        // With 100 asked, 64 stored and reads of 64, the first gives 64 and stays
                        // in this phase; the second gives 0 and ends it.
                        std::uint32_t give = std::min(len, d->left);
                        data.assign(d->ans.begin() + std::ptrdiff_t(d->ansPos),
                                    d->ans.begin() + std::ptrdiff_t(d->ansPos + give));
                        d->ansPos += give;
                        d->left -= give;
                        d->rec.push_back({UsbRecord::DataIn, 0, give});
                        if (d->cur == UsbFault::DetachMidTransfer && d->pieces == 0) unplugAfter = true;
                        ++d->pieces;
                        // A short piece (or an empty one) ends the answer; one that ends it at a
                        // piece boundary before the length asked for is followed by an empty one.
                        if (give < len || d->ansPos == std::size_t(d->header)) d->st = Instrument::Idle;
                    }
                } else {
                    // A read that no header has prepared: nothing to send, so it waits out its
                    // time.
                    idle(to);
                }
            }
        } else if (type == kControl && n >= 20) {
            const std::uint8_t *setup = p + 8;
            d->rec.push_back({UsbRecord::Control, setup[0], get16(setup + 6)});
            if (setup[0] == 0x41 && setup[1] == 0) {
                // The vendor request that makes the instrument start over.
                d->st = Instrument::Idle;
                d->cur = UsbFault::None;
                // Drops a half-received request so its bytes cannot lead the next one; the last
                // answer and the halts stay.
                d->req.clear();
            } else {
                status = kStall;
            }
        } else if (type == kString && n >= 15) {
            std::uint8_t index = p[8];
            std::uint16_t lang = get16(p + 9);
            std::uint32_t max = get32(p + 11);
            d->rec.push_back({UsbRecord::String, lang, 0});
            silent = d->cfg.silent_strings;
            if (index == 0) {
                // Index 0 asks for the supported languages; 0x0409 is US English.
                put16(data, 0x0409);
            } else if (index == 3 && d->cfg.serial_lang && lang != d->cfg.serial_lang) {
                status = kStall;
            } else if (index >= 1 && index <= 3) {
                data = utf16(index == 1 ? "rksim" : index == 2 ? "rksim USB instrument" : d->cfg.serial);
            } else {
                status = kStall;
            }
            // Cuts to the caller's limit, which may leave a shortened string.
            if (data.size() > max) data.resize(max);
        } else if (type == kReset && n >= 9) {
            std::uint8_t ep = p[8];
            d->rec.push_back({UsbRecord::Reset, ep, 0});
            silent = d->cfg.silent_resets;
            // Clears the halt of this direction only.
            if (ep & 0x80) d->haltIn = false;
            else d->haltOut = false;
        } else {
            status = kBad;
        }
    }
    if (silent) return;  // the request is dropped: its caller waits for its own bound
    UsbBytes body;
    // The request's own id goes back, so the client can match the reply.
    put32(body, req);
    put32(body, status);
    put32(body, std::uint32_t(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    c.send(message(kReply, body));
    // Must come after the lock is released, since detach takes mu_, and after the reply, so this
    // client sees its result before the removal.
    if (unplugAfter) detach(devId);
}

}  // namespace rksim

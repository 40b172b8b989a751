// Comm devices on lines of other machines: a TCP connection to a serial-to-network server
// (ser2net and its kind), either a raw byte pipe ("socket://HOST:PORT") or telnet with the
// com-port option of RFC 2217 ("rfc2217://HOST:PORT"), which also carries the line settings,
// the control lines, purges and the modem state. The device engine is the terminal one; only
// the bytes and the calls termios would take go through the line object here.
#include "comm_device.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <bitset>

namespace rkp {
namespace commdev {
namespace {

constexpr int kConnectMs = 5000;  // the whole connect, every address of the name together
constexpr int kAgreeMs = 3000;    // the server's agreement to the com-port option, at the open
constexpr int kAnswerMs = 1000;   // its acknowledgements of settings
constexpr int kSendMs = 1000;     // room in the socket for a command
constexpr int kSendBuffer = 64 * 1024;

// Telnet (RFC 854, 855) and its options.
constexpr BYTE IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr BYTE kOptBinary = 0, kOptSga = 3, kOptComPort = 44;

// The com-port option's client commands; the server answers each with its number + 100.
enum : BYTE {
    kSetBaud = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr BYTE kServerBase = 100;

// SET-CONTROL values.
enum : BYTE {
    kFlowNone = 1,
    kFlowXonXoff = 2,
    kFlowHardware = 3,
    kBreakOn = 5,
    kBreakOff = 6,
    kDtrOn = 8,
    kDtrOff = 9,
    kRtsOn = 11,
    kRtsOff = 12,
};

// Line state bits the server reports (NOTIFY-LINESTATE) and the ones asked for.
constexpr BYTE kLsOverrun = 0x02, kLsParity = 0x04, kLsFraming = 0x08, kLsBreak = 0x10;
// Modem state bits (NOTIFY-MODEMSTATE).
constexpr BYTE kMsCts = 0x10, kMsDsr = 0x20, kMsRing = 0x40, kMsCd = 0x80;

// A fatal socket error, as the engine is to report it: the line is gone, as a vanished device.
ssize_t lostLine() {
    errno = EACCES;
    return -1;
}

bool fatalSocketError(int e) { return e != EAGAIN && e != EWOULDBLOCK && e != EINTR; }

ssize_t recvSome(int fd, BYTE *buf, size_t n) {
    ssize_t r;
    do r = ::recv(fd, buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

// The line as a byte pipe: what raw TCP carries, and the telnet line's base.
class SocketLine : public RemoteLine {
public:
    explicit SocketLine(int fd) : fd_(fd) {}

    ssize_t read(CommDevice &, BYTE *buf, size_t n) override { return recvSome(fd_, buf, n); }
    ssize_t write(CommDevice &, const BYTE *buf, size_t n) override {
        ssize_t r;
        do r = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (r < 0 && errno == EINTR);
        return r < 0 && fatalSocketError(errno) ? lostLine() : r;
    }
    // A byte pipe carries no settings: the server's own configuration sets the far line.
    DWORD setState(CommDevice &, const DCB &) override { return 0; }
    DWORD purge(CommDevice &, DWORD) override { return 0; }
    // No control lines, as on a pseudo-terminal.
    DWORD escape(CommDevice &d, DWORD func) override {
        if (d.lostError) return d.lostError;
        return func == RESETDEV ? 0 : ERROR_INVALID_FUNCTION;
    }
    DWORD modemStatus(CommDevice &d, DWORD *) override {
        return d.lostError ? d.lostError : ERROR_INVALID_FUNCTION;
    }

protected:
    int fd_;
};

// Telnet with the com-port option.
class TelnetLine final : public SocketLine {
public:
    explicit TelnetLine(int fd) : SocketLine(fd) {}

    // Before the device runs: asks for binary both ways and offers the com-port option, and
    // waits for the server to agree to it.
    DWORD negotiate() {
        std::string hello;
        for (BYTE opt : {kOptBinary, kOptSga}) {
            hello += command(WILL, opt);
            hello += command(DO, opt);
            weWill_.set(opt);
            heWill_.set(opt);
        }
        hello += command(WILL, kOptComPort);
        weWill_.set(kOptComPort);
        if (DWORD e = sendControl(hello)) return e;
        Clock::time_point end = Clock::now() + milliseconds(kAgreeMs);
        while (!comPort_ && !refused_) {
            int left = msUntil(end);
            if (left <= 0) return ERROR_SEM_TIMEOUT;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, left);
            if (r < 0 && errno != EINTR) return ERROR_GEN_FAILURE;
            if (r <= 0) continue;
            BYTE wire[512], data[512];
            ssize_t n = recvSome(fd_, wire, sizeof wire);
            if (n == 0) return ERROR_CONNECTION_REFUSED;  // closed on us: not a line to have
            if (n < 0) {
                if (fatalSocketError(errno)) return ERROR_CONNECTION_REFUSED;
                continue;
            }
            size_t got = decode(wire, (size_t)n, data);
            early_.insert(early_.end(), data, data + got);
        }
        if (refused_) return ERROR_NOT_SUPPORTED;
        // Line errors and every modem line change are to be told.
        std::string masks = sub(kSetLineStateMask, {(BYTE)(kLsOverrun | kLsParity | kLsFraming | kLsBreak)});
        masks += sub(kSetModemStateMask, {0xFF});
        return sendControl(masks);
    }

    ssize_t read(CommDevice &d, BYTE *buf, size_t n) override {
        size_t out = 0;
        if (!early_.empty()) {
            out = std::min(n, early_.size());
            std::memcpy(buf, early_.data(), out);
            early_.erase(early_.begin(), early_.begin() + (ptrdiff_t)out);
        }
        // Commands alone are no input: read on until data comes or nothing is left.
        while (out == 0) {
            BYTE wire[4096];
            ssize_t r = recvSome(fd_, wire, std::min(n, sizeof wire));
            if (r <= 0) return r;
            out = decode(wire, (size_t)r, buf);
            tell(d);
        }
        return (ssize_t)out;
    }

    ssize_t write(CommDevice &, const BYTE *buf, size_t n) override {
        size_t used = 0;
        // A doubled IAC whose second half a command finished: its data byte is sent.
        if (owedIac_) {
            owedIac_ = false;
            if (n > 0 && buf[0] == IAC) used = 1;
        }
        // Whatever must precede the data goes first: commands, and the second half of a
        // doubled IAC whose write is not continued.
        if (halfIac_ && (n == 0 || buf[0] != IAC)) writesDropped();
        if (!flushControl(false)) {
            if (!control_.empty()) return used ? (ssize_t)used : eagain();
            return lostLine();
        }
        if (halfIac_) {
            BYTE b = IAC;
            ssize_t r = sendSome(&b, 1);
            if (r <= 0) return r;
            halfIac_ = false;
            used = 1;
        }
        // A 0xFF data byte is doubled on the wire; a send cut between the two halves leaves
        // the byte unsent, to be finished by the next write of it. As a terminal's write, it
        // takes all the socket takes.
        BYTE wire[8192];
        while (used < n) {
            size_t w = 0, take = used;
            while (take < n && w + 2 <= sizeof wire) {
                wire[w++] = buf[take];
                if (buf[take] == IAC) wire[w++] = IAC;
                ++take;
            }
            ssize_t r = sendSome(wire, w);
            if (r < 0) return used ? (ssize_t)used : r;
            size_t sent = (size_t)r;
            for (size_t i = used; i < take && sent > 0; ++i) {
                size_t cost = buf[i] == IAC ? 2 : 1;
                if (sent < cost) {
                    halfIac_ = true;
                    break;
                }
                sent -= cost;
                ++used;
            }
            if ((size_t)r < w) break;
        }
        return used ? (ssize_t)used : eagain();
    }

    // The write that was cut between the halves of a doubled IAC ended without going on:
    // the pair is finished all the same, or the server would take the next byte for a command.
    void writesDropped() override {
        finishPair();
        owedIac_ = false;
    }

    DWORD setState(CommDevice &d, const DCB &dcb) override {
        if (d.lostError) return d.lostError;
        BYTE parity = (BYTE)(dcb.Parity + 1);  // none, odd, even, mark, space: 1..5
        BYTE stop = dcb.StopBits == ONE5STOPBITS ? 3 : dcb.StopBits == TWOSTOPBITS ? 2 : 1;
        bool hardware = dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
        BYTE flow = hardware ? kFlowHardware : (dcb.fOutX || dcb.fInX) ? kFlowXonXoff : kFlowNone;
        struct Asked {
            BYTE cmd;
            uint32_t value;
        };
        std::vector<Asked> asked = {
            {kSetBaud, dcb.BaudRate}, {kSetDataSize, dcb.ByteSize}, {kSetParity, parity},
            {kSetStopSize, stop},     {kSetControl, flow},
        };
        asked.push_back({kSetControl, dcb.fDtrControl == DTR_CONTROL_DISABLE ? kDtrOff : kDtrOn});
        if (!hardware)
            asked.push_back({kSetControl, dcb.fRtsControl == RTS_CONTROL_DISABLE ||
                                                  dcb.fRtsControl == RTS_CONTROL_TOGGLE
                                              ? kRtsOff
                                              : kRtsOn});
        std::string cmds;
        for (const Asked &a : asked) cmds += a.cmd == kSetBaud ? sub32(a.cmd, a.value) : sub(a.cmd, {(BYTE)a.value});
        // A query of the rate last: the server answers in order, so its answer tells that
        // every command before it was dealt with, acknowledged or not (ser2net leaves the
        // control lines of a pseudo-terminal unanswered).
        cmds += sub32(kSetBaud, 0);
        // Answers to an earlier call that came after its wait are taken in first, so that they
        // are not taken for this call's.
        d.pullInput(Clock::now());
        if (d.lostError) return d.lostError;
        answers_.clear();
        recording_ = true;
        DWORD e = sendControl(cmds);
        if (!e) awaitAnswers(d, 2);
        recording_ = false;
        if (e) return e;
        if (d.lostError) return d.lostError;
        // A setting answered with another value is one the far line did not take.
        for (const Asked &a : asked) {
            if (a.cmd == kSetControl) continue;  // answers of one command for several things
            for (const auto &[cmd, value] : answers_) {
                if (cmd != a.cmd) continue;
                if (value != a.value) return ERROR_INVALID_PARAMETER;
                break;
            }
        }
        return 0;
    }

    DWORD purge(CommDevice &d, DWORD flags) override {
        if (d.lostError) return d.lostError;
        BYTE what = ((flags & PURGE_RXCLEAR) ? 1 : 0) | ((flags & PURGE_TXCLEAR) ? 2 : 0);
        if (flags & PURGE_RXCLEAR) early_.clear();
        return what ? sendControl(sub(kPurgeData, {what})) : 0;
    }

    DWORD escape(CommDevice &d, DWORD func) override {
        if (d.lostError) return d.lostError;
        BYTE v = 0;
        switch (func) {
        case SETDTR:
        case CLRDTR:
            if (d.dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return ERROR_INVALID_PARAMETER;
            v = func == SETDTR ? kDtrOn : kDtrOff;
            break;
        case SETRTS:
        case CLRRTS:
            if (d.dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return ERROR_INVALID_PARAMETER;
            v = func == SETRTS ? kRtsOn : kRtsOff;
            break;
        case SETBREAK: v = kBreakOn; break;
        case CLRBREAK: v = kBreakOff; break;
        case RESETDEV: return 0;
        case SETXOFF:
        case SETXON: return ERROR_NOT_SUPPORTED;  // the option has no such command
        default: return ERROR_INVALID_PARAMETER;
        }
        // Not awaited: a server may never acknowledge the control lines.
        return sendControl(sub(kSetControl, {v}));
    }

    DWORD modemStatus(CommDevice &d, DWORD *status) override {
        if (d.lostError) return d.lostError;
        DWORD s = 0;
        if (modem_ & kMsCts) s |= MS_CTS_ON;
        if (modem_ & kMsDsr) s |= MS_DSR_ON;
        if (modem_ & kMsRing) s |= MS_RING_ON;
        if (modem_ & kMsCd) s |= MS_RLSD_ON;
        *status = s;
        return 0;
    }

private:
    static std::string command(BYTE verb, BYTE opt) { return std::string{(char)IAC, (char)verb, (char)opt}; }

    static std::string sub(BYTE cmd, std::initializer_list<BYTE> value) {
        std::string s{(char)IAC, (char)SB, (char)kOptComPort, (char)cmd};
        for (BYTE b : value) {
            s += (char)b;
            if (b == IAC) s += (char)IAC;
        }
        return s + std::string{(char)IAC, (char)SE};
    }

    static std::string sub32(BYTE cmd, uint32_t v) {
        return sub(cmd, {(BYTE)(v >> 24), (BYTE)(v >> 16), (BYTE)(v >> 8), (BYTE)v});
    }

    static int msUntil(Clock::time_point end) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        return left <= 0 ? 0 : (int)std::min<long long>(left, INT_MAX);
    }

    static ssize_t eagain() {
        errno = EAGAIN;
        return -1;
    }

    ssize_t sendSome(const BYTE *b, size_t n) {
        ssize_t r;
        do r = ::send(fd_, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (r < 0 && errno == EINTR);
        if (r < 0) return fatalSocketError(errno) ? lostLine() : eagain();
        return r;
    }

    // Sends what waits in control_; with wait, up to kSendMs for room. False when something
    // is left (control_ then still holds it) or the connection failed (control_ emptied).
    bool flushControl(bool wait) {
        Clock::time_point end = Clock::now() + milliseconds(kSendMs);
        while (!control_.empty()) {
            ssize_t r = sendSome(reinterpret_cast<const BYTE *>(control_.data()), control_.size());
            if (r > 0) {
                control_.erase(0, (size_t)r);
                continue;
            }
            if (errno != EAGAIN) {
                control_.clear();
                return false;
            }
            int left = wait ? msUntil(end) : 0;
            if (left <= 0) return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, left);
        }
        return true;
    }

    // Commands must not come between the halves of a doubled IAC: the second goes first, and
    // the data byte counts as sent once its write goes on.
    void finishPair() {
        if (!halfIac_) return;
        halfIac_ = false;
        owedIac_ = true;
        control_.insert(control_.begin(), (char)IAC);
    }

    DWORD sendControl(const std::string &s) {
        finishPair();
        control_ += s;
        if (flushControl(true)) return 0;
        return control_.empty() ? ERROR_ACCESS_DENIED : ERROR_SEM_TIMEOUT;
    }

    // Reads the line here until the query's answer (the count-th answer to SET-BAUDRATE) is
    // in, for a bounded time. The device mutex stays held: nobody else reads meanwhile, and
    // data bytes go to the device's queue as they would have anyway.
    void awaitAnswers(CommDevice &d, size_t count) {
        Clock::time_point end = Clock::now() + milliseconds(kAnswerMs);
        auto have = [&] {
            size_t n = 0;
            for (const auto &a : answers_) n += a.first == kSetBaud;
            return n >= count;
        };
        while (!have() && !d.lostError && !d.closed) {
            int left = msUntil(end);
            if (left <= 0) return;
            // With the device's queue full nothing is read: the answers then wait too.
            if (d.room() == 0) return;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, left);
            if (r > 0) d.pullInput(Clock::now());
            else if (r < 0 && errno != EINTR) return;
        }
    }

    // Takes what the server sent: data to out (never more than came), commands handled.
    size_t decode(const BYTE *in, size_t n, BYTE *out) {
        size_t got = 0;
        for (size_t i = 0; i < n; ++i) {
            BYTE b = in[i];
            switch (st_) {
            case St::Data:
                if (b == IAC) st_ = St::Iac;
                else out[got++] = b;
                break;
            case St::Iac:
                if (b == IAC) {
                    out[got++] = IAC;
                    st_ = St::Data;
                } else if (b == SB) {
                    sub_.clear();
                    st_ = St::Sub;
                } else if (b >= WILL) {
                    verb_ = b;
                    st_ = St::Option;
                } else {
                    st_ = St::Data;  // NOP, GA and the like
                }
                break;
            case St::Option:
                option(verb_, b);
                st_ = St::Data;
                break;
            case St::Sub:
                if (b == IAC) st_ = St::SubIac;
                else if (sub_.size() < 64) sub_.push_back(b);
                break;
            case St::SubIac:
                if (b == SE) {
                    subnegotiation();
                    st_ = St::Data;
                } else {
                    if (b == IAC && sub_.size() < 64) sub_.push_back(IAC);
                    st_ = St::Sub;
                }
                break;
            }
        }
        return got;
    }

    // Agrees to binary, suppress-go-ahead and the com-port option; refuses the rest once.
    void option(BYTE verb, BYTE opt) {
        bool ours = opt == kOptBinary || opt == kOptSga || opt == kOptComPort;
        switch (verb) {
        case DO:
            if (opt == kOptComPort) comPort_ = true;
            if (ours && !weWill_[opt]) {
                weWill_.set(opt);
                queueControl(command(WILL, opt));
            } else if (!ours && !refusedDo_[opt]) {
                refusedDo_.set(opt);
                queueControl(command(WONT, opt));
            }
            break;
        case DONT:
            if (opt == kOptComPort) refused_ = true;
            if (weWill_[opt]) {
                weWill_.reset(opt);
                queueControl(command(WONT, opt));
            }
            break;
        case WILL:
            // The com-port option is the client's to offer, not the server's.
            if (ours && opt != kOptComPort && !heWill_[opt]) {
                heWill_.set(opt);
                queueControl(command(DO, opt));
            } else if ((!ours || opt == kOptComPort) && !refusedWill_[opt]) {
                refusedWill_.set(opt);
                queueControl(command(DONT, opt));
            }
            break;
        case WONT:
            if (heWill_[opt]) {
                heWill_.reset(opt);
                queueControl(command(DONT, opt));
            }
            break;
        }
    }

    void queueControl(const std::string &s) {
        finishPair();
        control_ += s;
        flushControl(false);
    }

    void subnegotiation() {
        if (sub_.size() < 2 || sub_[0] != kOptComPort || sub_[1] < kServerBase) return;
        BYTE cmd = (BYTE)(sub_[1] - kServerBase);
        uint32_t value = 0;
        for (size_t i = 2; i < sub_.size() && i < 6; ++i) value = value << 8 | sub_[i];
        if (recording_ && answers_.size() < 64) answers_.emplace_back(cmd, value);
        if (cmd == kNotifyModemState && sub_.size() >= 3) {
            BYTE m = sub_[2], changed = (BYTE)(m ^ modem_);
            modem_ = m;
            if ((changed & kMsCts) || (m & 0x01)) events_ |= EV_CTS;
            if ((changed & kMsDsr) || (m & 0x02)) events_ |= EV_DSR;
            if ((m & 0x04) || ((changed & kMsRing) && (m & kMsRing))) events_ |= EV_RING;
            if ((changed & kMsCd) || (m & 0x08)) events_ |= EV_RLSD;
        } else if (cmd == kNotifyLineState && sub_.size() >= 3) {
            BYTE l = sub_[2];
            if (l & kLsOverrun) errors_ |= CE_OVERRUN, events_ |= EV_ERR;
            if (l & kLsParity) errors_ |= CE_RXPARITY, events_ |= EV_ERR;
            if (l & kLsFraming) errors_ |= CE_FRAME, events_ |= EV_ERR;
            if (l & kLsBreak) errors_ |= CE_BREAK, events_ |= EV_BREAK;
        }
    }

    // Hands the device what the server's notifications told.
    void tell(CommDevice &d) {
        d.errors |= errors_;
        errors_ = 0;
        if (DWORD ev = events_) {
            events_ = 0;
            d.raise(ev);
        }
    }

    enum class St { Data, Iac, Option, Sub, SubIac } st_ = St::Data;
    BYTE verb_ = 0;
    std::vector<BYTE> sub_;
    std::bitset<256> weWill_, heWill_, refusedDo_, refusedWill_;
    bool comPort_ = false;  // the server agreed to the com-port option
    bool refused_ = false;
    bool halfIac_ = false;  // the first half of a doubled IAC went out, the second did not
    bool owedIac_ = false;  // a command finished that pair: its data byte is sent
    std::string control_;   // telnet bytes that go before any further data
    std::vector<BYTE> early_;  // data that came during the negotiation
    bool recording_ = false;
    std::vector<std::pair<BYTE, uint32_t>> answers_;
    BYTE modem_ = 0;
    DWORD events_ = 0;
    DWORD errors_ = 0;
};

struct Target {
    bool telnet = false;
    std::string host, port;
};

// SCHEME://HOST:PORT, the host a name, an IPv4 address or an IPv6 address in brackets.
bool parseTarget(const std::string &name, Target *t) {
    size_t sep = name.find("://");
    if (sep == std::string::npos) return false;
    std::string scheme = name.substr(0, sep), rest = name.substr(sep + 3);
    if (strcasecmp(scheme.c_str(), "rfc2217") == 0) t->telnet = true;
    else if (strcasecmp(scheme.c_str(), "socket") == 0) t->telnet = false;
    else return false;
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        t->host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        t->host = rest.substr(0, colon);
        if (t->host.find(':') != std::string::npos) return false;
    }
    t->port = rest.substr(colon + 1);
    if (t->host.empty() || t->port.empty() || t->port.size() > 5) return false;
    for (char c : t->port)
        if (c < '0' || c > '9') return false;
    unsigned long p = strtoul(t->port.c_str(), nullptr, 10);
    return p >= 1 && p <= 65535;
}

DWORD connectError(int e) {
    switch (e) {
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ENETUNREACH:
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    default: return errnoToWin32(e);
    }
}

// A non-blocking connected socket, or -1 with the error; the whole try is bounded.
int connectTo(const Target &t, DWORD *err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list) != 0 || !list) {
        *err = ERROR_BAD_NETPATH;
        return -1;
    }
    Clock::time_point end = Clock::now() + milliseconds(kConnectMs);
    int fd = -1;
    *err = ERROR_SEM_TIMEOUT;
    for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            *err = errnoToWin32(errno);
            continue;
        }
        int r = ::connect(s, a->ai_addr, a->ai_addrlen);
        int e = r == 0 ? 0 : errno;
        if (e == EINPROGRESS) {
            for (;;) {
                auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
                pollfd p{s, POLLOUT, 0};
                int pr = left > 0 ? ::poll(&p, 1, (int)left) : 0;
                if (pr < 0 && errno == EINTR) continue;
                if (pr <= 0) {
                    e = ETIMEDOUT;
                    break;
                }
                socklen_t len = sizeof e;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
                break;
            }
        }
        if (e == 0) {
            fd = s;
            break;
        }
        ::close(s);
        *err = connectError(e);
        if (e == ETIMEDOUT) break;  // the time is spent
    }
    freeaddrinfo(list);
    if (fd < 0) return -1;
    *err = 0;
    int one = 1;
    // Requests are small and answered at once: no delay for coalescing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // A serial driver's output queue is small: what the socket holds is sent for the caller,
    // out of reach of write time-outs and purges. 64 KB still fill the fastest line across a
    // long round trip.
    int sendBuffer = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    return fd;
}

}  // namespace

bool isRemoteLineName(const std::string &name) {
    return strncasecmp(name.c_str(), "rfc2217://", 10) == 0 || strncasecmp(name.c_str(), "socket://", 9) == 0;
}

void CommDevice::loseLine() {
    if (lostError) return;
    // What Windows reports for a serial device that was pulled out.
    lostError = ERROR_ACCESS_DENIED;
    // The descriptor is watched no more: its end of file would be reported for ever.
    hungUp = true;
    hupCheckAt = Clock::time_point::max();
    while (!reads.empty()) {
        OpPtr op = reads.front();
        reads.pop_front();
        complete(*op, lostError, op->done);
    }
    while (!writes.empty()) {
        OpPtr op = writes.front();
        writes.pop_front();
        complete(*op, lostError, op->done);
    }
    if (wait) {
        OpPtr w = std::move(wait);
        wait.reset();
        complete(*w, lostError, 0);
    }
    signalPollers();
    cv.notify_all();
    wake();
}

HANDLE openRemoteLine(const std::string &name, bool overlapped, DWORD access) {
    Target t;
    if (!parseTarget(name, &t)) {
        SetLastError(ERROR_BAD_PATHNAME);
        return INVALID_HANDLE_VALUE;
    }
    DWORD err = 0;
    int fd = connectTo(t, &err);
    if (fd < 0) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<CommDevice> dev;
    try {
        dev = std::make_shared<CommDevice>();
        if (t.telnet) {
            auto line = std::make_unique<TelnetLine>(fd);
            err = line->negotiate();
            dev->remote = std::move(line);
        } else {
            dev->remote = std::make_unique<SocketLine>(fd);
        }
    } catch (...) {
        err = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (err || !dev->open(fd, overlapped, access, &err)) {
        if (dev) dev->shutdown();  // closes the socket once it has it
        if (!dev || dev->fd < 0) ::close(fd);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = insertHandle(dev);
    if (!h) {
        dev->shutdown();
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace commdev
}  // namespace rkp

// Pieces of the modem tests: the simulated AT modem on a pseudo-terminal, the registry
// settings of the modem library, and the host end of a raw line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/rktest.h"
#include "rksim/sim.hpp"

namespace rktest {

// Guard time of the escape on both sides: short, so that a hang-up takes well under a second.
constexpr int kGuardMs = 200;

inline rksim::Config ModemSimConfig(rksim::Personality p = rksim::Personality::Text) {
    rksim::Config c;
    c.personality = p;
    c.modem.enabled = true;
    c.modem.guard_ms = kGuardMs;
    c.modem.connect_delay_ms = 100;
    c.text.answers["ID?"] = "RK-MODEM-SIM";
    return c;
}

// The simulated modem, serving from construction on. Its pseudo-terminal gets a carrier
// detect that follows the modem's carrier, as a modem's line has.
class ModemSim {
public:
    explicit ModemSim(rksim::Config c = ModemSimConfig()) : sim_(WithCarrier(std::move(c), this)) {
        sim_.open_pty();
        RkpSetCommCarrier(path().c_str(), 0);
        sim_.start();
    }
    ~ModemSim() {
        sim_.stop();
        RkpSetCommCarrier(path().c_str(), -1);  // the terminal's number is given out again
    }
    ModemSim(const ModemSim &) = delete;
    ModemSim &operator=(const ModemSim &) = delete;
    rksim::Simulator &sim() { return sim_; }
    const std::string &path() const { return sim_.slave_path(); }
    rksim::Stats stats() const { return sim_.stats(); }
    bool waitFor(const std::function<bool(const rksim::Stats &)> &pred, int ms = 10000) {
        return sim_.wait_until(pred, std::chrono::milliseconds(ms));
    }

private:
    static rksim::Config WithCarrier(rksim::Config c, ModemSim *self) {
        c.modem.carrier = [self](bool on) { RkpSetCommCarrier(self->path().c_str(), on ? 1 : 0); };
        return c;
    }
    rksim::Simulator sim_;
};

inline std::string Dword(unsigned long v) {
    char b[32];
    snprintf(b, sizeof b, "dword:%08lx", v);
    return b;
}

// The modem library's settings for a line, and the connection wait of the transport.
inline std::string TapiRegistry(const std::string &line, const std::string &number = "5551234",
                                unsigned long connectWaitMs = 30000, const std::string &extra = "") {
    std::string s = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rktapi]\r\n";
    if (!line.empty()) s += "\"Line\"=\"" + line + "\"\r\n";
    if (!number.empty()) s += "\"Number\"=\"" + number + "\"\r\n";
    s += "\"GuardTime\"=" + Dword(kGuardMs) + "\r\n";
    s += "\"ConnectTimeOut\"=" + Dword(20000) + "\r\n";
    s += extra;
    s += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";
    s += "\"tapiwait\"=" + Dword(connectWaitMs) + "\r\n";
    return s;
}

// The host end of a line, raw, for talking AT commands to the simulated modem directly.
class HostLine {
public:
    explicit HostLine(const std::string &path) { reopen(path); }
    ~HostLine() { close(); }
    void reopen(const std::string &path) {
        close();
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << path;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string &s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), (ssize_t)s.size()); }
    // Reads until `needle` has come (returns all read) or ms passed.
    std::string readUntil(const std::string &needle, int ms = 5000) {
        pull(ms, [&] { return got_.find(needle) != std::string::npos; });
        std::string out = got_;
        size_t at = got_.find(needle);
        got_ = at == std::string::npos ? std::string() : got_.substr(at + needle.size());
        return at == std::string::npos ? out : out.substr(0, at + needle.size());
    }
    // Everything that comes within ms.
    std::string drain(int ms) {
        pull(ms, [] { return false; });
        std::string out;
        out.swap(got_);
        return out;
    }

private:
    // Appends what comes to got_ until done() holds, ms passed or the line ends.
    template <class Done>
    void pull(int ms, Done done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[256];
            ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r <= 0) break;
            got_.append(buf, (size_t)r);
        }
    }

    int fd_ = -1;
    std::string got_;
};

}  // namespace rktest

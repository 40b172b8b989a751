// The AT modem: Hayes commands in command mode, a dial that connects (or not) after a delay,
// then the personality in data mode, left by the escape "+++" with its guard times, by a
// dropped carrier or by the host closing the line.
#include "engine.hpp"

#include <cctype>
#include <cstdlib>

namespace rksim {

namespace {

// Runs a modem session on one line. Commands are collected up to CR and executed letter by letter,
// and a dial or O hands the line to serve_personality with a DataMode filter installed. That
// filter sees the incoming bytes first and ends data mode by throwing Escaped or CarrierLost,
// which unwinds through the personality to data_mode. The online flag outlives an escape, so a
// held call can be resumed or hung up from command mode.
struct Escaped {};
struct CarrierLost {};

// Data mode: holds back "+++" until the guard time after it has shown it to be the escape.
class DataMode : public Line::Filter {
public:
    // rx and dropped are references into Modem, so the byte count and the fired flag carry over
    // from one call to the next.
    DataMode(Engine& e, int guard_ms, long long& rx, bool& dropped)
        : e_(e), guard_(std::chrono::milliseconds(guard_ms)), rx_(rx), dropped_(dropped) {
        // Counts as the last byte, so a "+" can start an escape only once a full guard time has
        // passed since data mode began.
        last_rx_ = Clock::now();
    }

    // Pluses still held when the deadline passes stay held for the next call; nothing is returned
    // for them yet.
    std::optional<std::uint8_t> read(TimePoint deadline) override {
        for (;;) {
            if (!out_.empty()) {
                std::uint8_t b = out_.front();
                out_.pop_front();
                return b;
            }
            TimePoint d = deadline;
            // Wake up when the guard time ends even if the caller's deadline is later, or held
            // pluses would wait for the next byte.
            if (plus_ > 0) d = std::min(deadline, plus_t_ + guard_);
            auto b = e_.line.read_raw(d);
            TimePoint now = Clock::now();
            if (b && plus_ == 3 && now >= plus_t_ + guard_) {
                // Read late: the guard time had passed before we looked; the byte is the
                // first of command mode.
                e_.line.unread(*b);
                throw Escaped{};
            }
            if (!b) {
                if (plus_ > 0 && now >= plus_t_ + guard_) {
                    if (plus_ == 3) throw Escaped{};
                    release();  // one or two pluses with silence after them: data
                    continue;
                }
                if (now >= deadline) return std::nullopt;
                continue;
            }
            ++rx_;
            long long drop = e_.cfg.modem.drop_carrier_after_rx;
            // The count rises before this test, so a limit of 10 drops the carrier on the tenth
            // byte, and 0 on the first. The byte that triggers it is not delivered.
            if (drop >= 0 && rx_ >= drop && !dropped_) {
                dropped_ = true;
                throw CarrierLost{};
            }
            // The first plus needs silence before it, while the second and third must each follow
            // the previous one within the guard time. A fourth plus fails the count test and turns
            // all of them into data.
            bool escape_char = *b == '+' && plus_ < 3 &&
                               (plus_ == 0 ? now - last_rx_ >= guard_ : now - plus_t_ < guard_);
            // Updated only after the test above, which needs the time of the previous byte.
            last_rx_ = now;
            if (escape_char) {
                ++plus_;
                plus_t_ = now;
                continue;
            }
            // Held pluses go out ahead of this byte, so the personality gets the data in its
            // original order.
            release();
            out_.push_back(*b);
        }
    }

private:
    void release() {
        for (; plus_ > 0; --plus_) out_.push_back('+');
    }
    Engine& e_;
    Clock::duration guard_;
    TimePoint last_rx_, plus_t_;
    int plus_ = 0;
    long long& rx_;
    bool& dropped_;
    std::deque<std::uint8_t> out_;
};

class Modem {
public:
    explicit Modem(Engine& e) : e_(e), c_(e.cfg.modem), line_(e.line) { reset(); }

    // Has no normal exit; it ends only when an exception passes through. When mute, lines are
    // still consumed but neither executed nor answered.
    void serve() {
        for (;;) {
            std::string cmd = read_command();
            if (c_.mute) continue;
            execute(cmd);
        }
    }

private:
    // Restores the configured settings only; the call state is untouched, which is why Z hangs up
    // first.
    void reset() {
        echo_ = c_.echo;
        verbal_ = true;
        guard_ms_ = c_.guard_ms;
    }

    // The carrier callback runs only on a real change and before online_ is updated. Hangup
    // watching follows the call state.
    void set_online(bool on) {
        if (c_.carrier && on != online_) c_.carrier(on);
        online_ = on;
        line_.watch_hangup(on);
        e_.upd([&](Stats& s) { s.online = on; });
    }

    // One command line, up to CR; echoed as it comes when echo is on.
    std::string read_command() {
        std::string l;
        for (;;) {
            std::optional<std::uint8_t> b;
            // After an escape the call is still up while commands are read, so the host can hang
            // up here too. Whatever was typed so far is kept.
            try {
                b = line_.read_byte(kNever);
            } catch (const HostHangup&) {
                host_hung_up();
                continue;
            }
            if (!b) continue;
            // Echo comes before the byte is interpreted, so CR, LF and backspace are echoed as
            // well.
            if (echo_ && !c_.mute) line_.write(&*b, 1);
            if (*b == '\r') return l;
            if (*b == '\n') continue;
            if (*b == 8 || *b == 127) {
                if (!l.empty()) l.pop_back();
                continue;
            }
            // Characters beyond 256 are dropped, but the line still ends at its CR.
            if (l.size() < 256) l += char(*b);
        }
    }

    void host_hung_up() {
        e_.logf("modem: the host dropped DTR; call ended");
        e_.upd([](Stats& s) { ++s.hangups_dtr; });
        set_online(false);
    }

    // OK goes out as CR LF "OK" CR LF in verbal mode, or as "0" and CR in numeric mode.
    void result(const char* verbose, int code) {
        std::string out = verbal_ ? std::string("\r\n") + verbose + "\r\n" : std::to_string(code) + "\r";
        line_.write(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    }

    void error() {
        e_.upd([](Stats& s) { ++s.at_errors; });
        result("ERROR", 4);
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // Moves i past the digits and gives 0 when there are none, so "ATE" means the same as "ATE0".
    static int number_at(const std::string& s, std::size_t& i) {
        int v = 0;
        while (i < s.size() && digit(s[i])) v = v * 10 + (s[i++] - '0');
        return v;
    }

    // Runs the commands from left to right; those before a failing one keep their effect. "at e0
    // v1" becomes "ATE0V1", and a bare "AT" just answers OK.
    void execute(const std::string& raw) {
        std::string s;
        for (char ch : raw)
            if (ch != ' ') s += char(std::toupper(static_cast<unsigned char>(ch)));
        if (s.size() < 2 || s.compare(0, 2, "AT") != 0) return;  // not a command: ignored
        e_.upd([](Stats& st) { ++st.at_commands; });
        e_.logf("modem: %s", s.c_str());
        std::size_t i = 2;
        while (i < s.size()) {
            char c = s[i++];
            switch (c) {
            case 'Z':
                if (online_) hang_up_ath();
                reset();
                break;
            case 'E': echo_ = number_at(s, i) != 0; break;
            case 'V': verbal_ = number_at(s, i) != 0; break;
            case 'Q': case 'X': case 'L': case 'M': number_at(s, i); break;
            // Takes one character and an optional number and ignores both, but a lone "&" at the
            // end is an error.
            case '&':
                if (i >= s.size()) return error();
                ++i;
                number_at(s, i);
                break;
            case 'S': {
                int reg = number_at(s, i);
                if (i < s.size() && s[i] == '=') {
                    ++i;
                    int v = number_at(s, i);
                    // The register counts in steps of 20 ms, so S12=50 gives 1000 ms. It applies
                    // from the next DataMode, and other registers are accepted without effect.
                    if (reg == 12) guard_ms_ = v * 20;
                } else if (i < s.size() && s[i] == '?') {
                    ++i;
                    std::string v = reg == 12 ? std::to_string(guard_ms_ / 20) : "0";
                    result(v.c_str(), 0);
                } else {
                    return error();
                }
                break;
            }
            case 'I':
                number_at(s, i);
                result("RKSIM MODEM", 0);
                break;
            case 'H':
                number_at(s, i);
                if (online_) hang_up_ath();
                break;
            case 'O':
                number_at(s, i);
                if (!online_) return result("NO CARRIER", 3);
                result(c_.connect_text.c_str(), 1);
                // The rest of the line is dropped, and data_mode sends whatever result follows, so
                // no OK is added here.
                return data_mode();
            case 'D':
                return dial(raw_number(s.substr(i)));
            default:
                return error();
            }
        }
        result("OK", 0);
    }

    // Drops T and P and stops at a semicolon: "T555;H" gives "555". The input is already in upper
    // case.
    static std::string raw_number(const std::string& rest) {
        std::string n;
        for (char c : rest) {
            if (c == ';') break;
            if (c == 'T' || c == 'P') continue;
            n += c;
        }
        return n;
    }

    void hang_up_ath() {
        e_.logf("modem: hung up by ATH");
        e_.upd([](Stats& s) { ++s.hangups_ath; });
        set_online(false);
    }

    void dial(const std::string& number) {
        if (online_) return error();
        auto it = c_.numbers.find(number);
        // An outcome set for this exact number wins over the general one.
        DialOutcome out = it == c_.numbers.end() ? c_.outcome : it->second;
        e_.upd([&](Stats& s) {
            ++s.dials;
            s.last_number = number;
        });
        e_.logf("modem: dialling %s", number.c_str());
        // Any character from the host while the call is set up abandons it.
        TimePoint until = out == DialOutcome::Silent ? kNever : after_ms(c_.connect_delay_ms);
        if (line_.read_byte(until)) {
            e_.logf("modem: dial abandoned by the host");
            e_.upd([](Stats& s) { ++s.dial_aborts; });
            return result("NO CARRIER", 3);
        }
        switch (out) {
        case DialOutcome::Connect: break;
        case DialOutcome::Busy: return result("BUSY", 7);
        case DialOutcome::NoCarrier: return result("NO CARRIER", 3);
        case DialOutcome::NoDialtone: return result("NO DIALTONE", 6);
        case DialOutcome::NoAnswer: return result("NO ANSWER", 8);
        case DialOutcome::Error: return error();
        case DialOutcome::Silent: return;
        }
        // Counted before the host can see it.
        e_.upd([](Stats& s) { ++s.connects; });
        // Online before the connect text goes out, so a hangup is already watched when the host
        // reads it.
        set_online(true);
        result(c_.connect_text.c_str(), 1);
        data_mode();
    }

    // The filter is a local object, so each way out must detach it from the line before returning.
    // Each entry starts serve_personality anew, even for a resumed call.
    void data_mode() {
        DataMode dm(e_, guard_ms_, data_rx_, dropped_);
        line_.set_filter(&dm);
        try {
            serve_personality(e_);
        } catch (const Escaped&) {
            line_.set_filter(nullptr);
            e_.logf("modem: escape; command mode, call held");
            // online_ stays true here, which is what lets O return to the call.
            e_.upd([](Stats& s) { ++s.escapes; });
            result("OK", 0);
            return;
        } catch (const CarrierLost&) {
            line_.set_filter(nullptr);
            e_.logf("modem: carrier lost");
            e_.upd([](Stats& s) { ++s.carrier_drops; });
            set_online(false);
            result("NO CARRIER", 3);
            return;
        } catch (const HostHangup&) {
            line_.set_filter(nullptr);
            host_hung_up();
            return;
        } catch (...) {
            line_.set_filter(nullptr);
            throw;
        }
        line_.set_filter(nullptr);
        // The personality returned by itself: the call ends without a result line.
        set_online(false);
    }

    Engine& e_;
    const ModemConfig& c_;
    Line& line_;
    bool echo_ = true, verbal_ = true, online_ = false;
    int guard_ms_ = 1000;
    long long data_rx_ = 0;  // bytes of all calls, for the carrier fault
    // Makes the carrier fault fire once per Modem, not once per call.
    bool dropped_ = false;
};

}  // namespace

void serve_modem(Engine& e) {
    Modem m(e);
    m.serve();
}

}  // namespace rksim

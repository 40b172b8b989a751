// rksim: the instrument side of a serial link, for tests and demos.
//
// A Simulator owns one line (a pseudo-terminal master it opened itself, an fd it was given or
// a device it opened) and plays one instrument personality on it in its own thread until
// stopped. It shares no protocol code with the library: check sums, frame parser and state
// machines here are its own.
//
//   rksim::Config cfg;
//   cfg.personality = rksim::Personality::Text;
//   cfg.text.answers["ID?"] = "RKSIM,1.0";
//   rksim::Simulator sim(cfg);
//   sim.open_pty();              // sim.slave_path() is the device the host opens
//   sim.start();
//   ...
//   sim.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rksim {

using Bytes = std::vector<std::uint8_t>;

// ---- check sums -------------------------------------------------------------------------
// CRC-16/MCRF4XX: poly 0x1021 reflected, init 0xFFFF, no final xor (check field of the
// framed protocol, sent low byte first).
std::uint16_t crc16_mcrf4xx(const std::uint8_t* p, std::size_t n, std::uint16_t crc = 0xFFFF);
// CRC-16/XMODEM: poly 0x1021, MSB first, init 0, no final xor (sent high byte first).
std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n, std::uint16_t crc = 0);
// Check field of the framed protocol: CRC mode gives the MCRF4XX value, checksum mode the
// two's complement of the 8-bit sum (high byte 0).
std::uint16_t frame_check(const std::uint8_t* p, std::size_t n, bool checksum_mode);

// ---- configuration ----------------------------------------------------------------------
enum class Personality { Text, Framed, Xmodem };

// Faults on one direction of the line; each counter is "one in N bytes" on average, 0 = off.
struct DirectionFaults {
    std::uint32_t flip_one_in = 0;    // flip one random bit of the byte
    std::uint32_t drop_one_in = 0;    // the byte never arrives
    std::uint32_t repeat_one_in = 0;  // the byte arrives twice
    bool any() const { return flip_one_in || drop_one_in || repeat_one_in; }
};

struct LineConfig {
    DirectionFaults to_host;    // applied to what the simulator writes
    DirectionFaults from_host;  // applied to what the simulator reads, before it parses
    std::uint64_t seed = 1;     // same seed and same bytes give the same faults
    std::uint32_t baud = 0;     // 0: unpaced; else at most baud/10 bytes per second written
    bool pace_reading = false;  // also take bytes in no faster than baud/10 per second
    long long die_after_rx_bytes = -1;  // close the line once this many bytes were read
    long long die_after_tx_bytes = -1;  // close the line once this many bytes were written
};

// Silence inside an outgoing frame or answer: the frame_index-th one (0-based; framed: data
// block frames written, text: answers written) stops after `after_bytes` bytes for `ms`
// milliseconds, forever when ms < 0 (the rest of that frame is never sent), or the line is
// closed there when `die` is set.
struct StallFault {
    long long frame_index = -1;
    std::size_t after_bytes = 0;
    int ms = -1;
    bool die = false;
};

struct TextConfig {
    std::optional<std::uint8_t> terminator = std::uint8_t('\r');  // nullopt: none
    int gap_ms = 50;                // without terminator a message ends after this idle time
    std::size_t max_message = 4096; // a message longer than this is taken as complete
    bool append_terminator = true;  // add the terminator to table and default answers
    std::map<std::string, std::string> answers;   // command (without terminator) -> answer
    std::set<std::string> silent;                 // commands never answered
    enum class Default { Echo, Fixed, Silent } default_mode = Default::Echo;
    std::string default_answer;                   // for Default::Fixed
    // Optional, called on the simulator's thread before the table is consulted; nullopt
    // falls through to the table and the default.
    std::function<std::optional<std::string>(const std::string& command)> generator;
    int answer_delay_ms = 0;
    std::size_t piece_size = 0;     // > 0: answers go out in pieces of this size ...
    int piece_pause_ms = 0;         // ... with this pause between them
};

struct FramedRequest {
    Bytes data;
    bool sys_control = false;   // came as a sys-control frame (else as data blocks)
    std::uint8_t address = 0;   // address byte of the (last) request frame
    unsigned blocks = 0;        // number of data blocks it came in
};

enum class AnswerKind {
    Blocks,      // always data block frames
    SysControl,  // a sys-control frame when 1..63 bytes, else data blocks
};

struct FramedConfig {
    std::uint8_t address = 0x11;
    bool checksum_mode = false;
    bool accept_any_address = true;   // false: frames for another address are ignored
    AnswerKind block_answer = AnswerKind::Blocks;        // answer to a block request
    AnswerKind sys_control_answer = AnswerKind::SysControl; // answer to a sys-control request
    // The answer, called on the simulator's thread; nullopt: no answer at all. Unset: echo.
    std::function<std::optional<Bytes>(const FramedRequest&)> answer;
    int answer_delay_ms = 0;
    int ack_timeout_ms = 0;         // sending: no acknowledgement within this -> send the
                                    // block again; 0: wait for the host as long as it takes
    int max_repeats = 16;           // sending: give the answer up after this many repeats
    int frame_timeout_ms = 500;     // silence inside a received frame discards it
    // Faults of the block transfer (every Nth occurrence, 0 = off; counted from 1):
    std::uint32_t lose_ack_every = 0;     // withhold our Nth ACK_NEXT (the host must repeat)
    std::uint32_t ignore_ack_every = 0;   // ignore the host's Nth ack; resend after time-out
    std::uint32_t repeat_block_every = 0; // send the Nth answer block a second time
    std::uint32_t nak_block_every = 0;    // ask for a repeat of the Nth good request block
    long long die_at_rx_block = -1;   // close the line when this request block (0-based
                                      // count of data frames received) arrives
};

struct XmodemConfig {
    bool send_c = true;             // false: a receiver that never starts
    int c_interval_ms = 1000;
    int c_max = 0;                  // C sent per session before giving up; 0 = no limit
    int block_timeout_ms = 1000;    // silence inside a block -> NAK
    int idle_restart_ms = 10000;    // silence between blocks -> the session is dropped
    bool restart = true;            // after a session, wait for the next one (send C again)
    // Faults; block ordinals count accepted new blocks from 1:
    long long nak_block = -1;       // NAK this block ...
    int nak_times = 1;              // ... this many times before taking it
    long long can_at_block = -1;    // answer this block with CAN CAN
    long long stop_at_block = -1;   // answer nothing from this block on
    long long die_at_block = -1;    // close the line when this block arrives
    bool nak_first_eot = false;     // NAK the first EOT of a session (as many receivers do)
};

// An AT modem in front of the personality: Hayes commands on the line until a dial
// connects, then the personality in data mode until "+++" (with guard times), a dropped
// carrier or the host closing the line (a pseudo-terminal's DTR drop) ends the call.
enum class DialOutcome { Connect, Busy, NoCarrier, NoDialtone, NoAnswer, Error, Silent };

struct ModemConfig {
    bool enabled = false;
    bool echo = true;                 // command echo after ATZ (E1)
    int connect_delay_ms = 200;       // from the dial command to its result
    std::string connect_text = "CONNECT 115200";
    DialOutcome outcome = DialOutcome::Connect;       // numbers not in the table
    std::map<std::string, DialOutcome> numbers;       // by dialled number (without T/P)
    int guard_ms = 1000;              // escape guard time (S12 sets it in 1/50 s)
    bool mute = false;                // a modem that never answers: no echo, no results
    long long drop_carrier_after_rx = -1;  // in data mode: the carrier drops (once) when this
                                           // many bytes of the calls have come (-1: never)
    // Told when the carrier comes (true) and goes (false), before the result that says so:
    // the line's carrier detect, for a line that has none of its own.
    std::function<void(bool)> carrier;
};

struct Config {
    Personality personality = Personality::Text;
    ModemConfig modem;
    LineConfig line;
    TextConfig text;
    FramedConfig framed;
    XmodemConfig xmodem;
    StallFault stall;         // framed: data block frames written; text: answers written
    bool hold_slave = true;   // keep our own fd of the pty slave open (no hangup while the
                              // host has the device closed)
    bool verbose = false;     // log lines also to stderr
    std::size_t log_limit = 2000;
};

// ---- counters ---------------------------------------------------------------------------
struct Stats {
    // line
    std::uint64_t bytes_rx = 0, bytes_tx = 0;
    std::uint64_t faults_flipped = 0, faults_dropped = 0, faults_repeated = 0;
    std::uint64_t faults_injected = 0;      // all injected faults, line and protocol
    std::uint64_t stalls = 0;
    bool link_closed = false;
    // text
    std::uint64_t messages_rx = 0, answers_tx = 0;
    // framed
    std::uint64_t frames_rx = 0, frames_rx_bad = 0, frames_rx_broken = 0;
    std::uint64_t data_frames_rx = 0, ack_frames_rx = 0, sys_frames_rx = 0;
    std::uint64_t blocks_acked = 0;          // ACK_NEXT sent
    std::uint64_t repeats_requested = 0;     // ACK_REPEAT sent
    std::uint64_t duplicate_blocks = 0, out_of_sequence = 0;
    std::uint64_t requests = 0;              // complete requests (blocks or sys-control)
    std::uint64_t data_frames_tx = 0, sys_frames_tx = 0;
    std::uint64_t acks_next_rx = 0, acks_repeat_rx = 0;
    std::uint64_t block_resends = 0;         // answer blocks written again
    std::uint64_t answers_complete = 0;      // answers whose last frame was written
    std::uint64_t answers_abandoned = 0;
    std::uint64_t acks_lost = 0;             // fault: our ack withheld / the host's ignored
    // xmodem
    std::uint64_t c_sent = 0, xm_blocks_ok = 0, xm_duplicates = 0, xm_naks = 0;
    std::uint64_t xm_crc_errors = 0, xm_header_errors = 0, xm_timeouts = 0;
    std::uint64_t xm_cans_sent = 0, xm_cans_rx = 0, xm_eots = 0, xm_files = 0;
    std::uint64_t xm_garbage = 0;
    // modem
    std::uint64_t at_commands = 0, at_errors = 0, dials = 0, connects = 0, dial_aborts = 0;
    std::uint64_t escapes = 0, hangups_ath = 0, hangups_dtr = 0, carrier_drops = 0;
    bool online = false;                     // a call is up (data or command mode)
    std::string last_number;                 // the last number dialled
    std::uint64_t hangups() const { return hangups_ath + hangups_dtr + carrier_drops; }
};

// ---- the simulator ----------------------------------------------------------------------
class Engine;

class Simulator {
public:
    explicit Simulator(Config cfg = {});
    ~Simulator();  // stops and closes
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Choose the line (once, before start). Throw std::system_error on failure.
    void open_pty();                                 // new pty pair; we keep the master
    void attach_fd(int fd, bool take_ownership);     // an open line (socket, tty, pipe end)
    void open_device(const std::string& path);       // a serial device, set raw (and baud)
    const std::string& slave_path() const;           // pty slave, empty otherwise

    void start();   // serve in a thread of its own
    void run();     // serve on the calling thread until stop()
    void stop();    // prompt: wakes every wait; joins the thread
    bool running() const;

    void kill_link();   // the peer dies: close the line now

    Stats stats() const;
    // Wait (at most `timeout`) until pred(stats) holds; returns whether it did.
    bool wait_until(const std::function<bool(const Stats&)>& pred,
                    std::chrono::milliseconds timeout) const;
    Bytes last_request() const;      // text: last message; framed: last complete request
    Bytes last_answer() const;       // text: last answer as written (before line faults);
                                     // framed: data of the last answer
    Bytes received_file() const;     // xmodem: data of the current or last session, with fill
    Bytes completed_file() const;    // xmodem: data of the last session that ended with EOT
    std::vector<std::string> log() const;
    std::string error() const;       // what ended the serving thread, if anything did

private:
    std::unique_ptr<Engine> e_;
};

// ---- answer generators for the framed personality ----------------------------------------
// n bytes, a deterministic function of the request bytes (tests recompute it).
Bytes seeded_bytes(const Bytes& request, std::size_t n);
namespace answers {
std::function<std::optional<Bytes>(const FramedRequest&)> echo();
std::function<std::optional<Bytes>(const FramedRequest&)> seeded(std::size_t n);
std::function<std::optional<Bytes>(const FramedRequest&)> fixed(Bytes b);
std::function<std::optional<Bytes>(const FramedRequest&)> none();
}  // namespace answers

}  // namespace rksim

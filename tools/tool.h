// Pieces the rkcom subcommands share: errors and exit codes, text helpers, the temporary
// registry, the host's client window and port, and a progress bar.
#pragma once

#include <rkcom.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace rkt {

enum Exit { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// Room for what a poll copies out: a message of up to 321 bytes with its zero byte.
constexpr size_t kAnswerRoom = 322;

// Wrong command line: exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The exchange or its set-up failed: exit 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A step that cannot run here (the demo): reported as skipped, neither worked nor failed.
struct Skipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0);

// ---- text -------------------------------------------------------------------------------
// C escapes (\r \n \t \0 \\ \" \xHH \ooo \a \b \f \v \e) to bytes; UsageError when malformed.
std::string unescape(const std::string &s);
// Bytes as a quoted C string, non-printable bytes escaped.
std::string quoted(const void *data, size_t n);
inline std::string quoted(const std::string &s) { return quoted(s.data(), s.size()); }
// Hex dump, 16 bytes a line with offsets and the printable characters beside.
std::string hexdump(const void *data, size_t n);
// Integer option value in [lo, hi]; base 10, or base 16 when hex.
long long parseNumber(const std::string &opt, const std::string &value, long long lo, long long hi,
                      bool hex = false);

// A worker is stuck inside a library call past its time-out: says why on stderr, removes the
// temporary files and ends the process with exit code 1 at once (nothing can be torn down
// safely under a running call).
[[noreturn]] void abandon(const std::string &why);

// ---- temporary files ---------------------------------------------------------------------
// A private directory (mkdtemp) whose files are removed with it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Path of a file in it, remembered for removal.
    std::string file(const std::string &name);
    void removeFiles();

private:
    std::string path_;
    std::vector<std::string> files_;
};

// ---- registry ----------------------------------------------------------------------------
// A .reg file written into a TempDir and made the registry of this process (RKCOM_REGISTRY);
// the previous registry comes back when it goes.
class TempRegistry {
public:
    // base: the existing registry's text to keep (may be empty); body: sections to add.
    TempRegistry(TempDir &dir, const std::string &base, const std::string &body);
    ~TempRegistry();
    TempRegistry(const TempRegistry &) = delete;
    TempRegistry &operator=(const TempRegistry &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool hadOld_ = false;
    std::string old_;
};

// COM numbers named to devices in this process without a file (RkpSetComDevice, over the
// registry's and RKCOM_PORTS' names): {{9, "/dev/pts/3"}, ...}; dropped again when it goes.
class ComNames {
public:
    explicit ComNames(const std::vector<std::pair<unsigned, std::string>> &map);
    ~ComNames();
    ComNames(const ComNames &) = delete;
    ComNames &operator=(const ComNames &) = delete;

private:
    std::vector<unsigned> coms_;
};

// Section text mapping COM ports to devices: {{9, "/dev/pts/3"}, ...}.
std::string portsSection(const std::vector<std::pair<unsigned, std::string>> &map);
// The registry's current mapping of COM numbers (those named under ...\rkcom\Ports).
std::vector<unsigned> mappedComNumbers();
// The device the registry maps COMn to, empty when none.
std::string mappedDevice(unsigned com);
// Text of the registry file in use, for keeping its settings in a temporary one; empty when
// there is none or it cannot be extended (UTF-16).
std::string currentRegistryText();

// A port named on the command line: "COMn" or a device path (named as a free COM number
// while this lives).
struct PortName {
    WORD wPort = 0;          // zero-based; FTDI: the device index
    WORD wPhysComm = RKPHYS_SERIAL;
    std::string display;     // what the messages call it
    std::string device;      // the device path it stands for, "" when it is none (FTDI, remote)
    std::unique_ptr<ComNames> name;
};
// UsageError for a malformed name, Failure for a device that is not there. "ftdi:INDEX" and
// "ftdi:SERIAL" name an FTDI converter.
PortName resolvePort(const std::string &arg);

// The device path COMn stands for: its mapping, else /dev/ttyS<n-1>; "" when the mapping is no
// path (a remote line).
std::string comDevicePath(unsigned com);
// A DWORD setting under HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rkcom, else def.
DWORD settingDword(const char *name, DWORD def);

// A device that goes away while a call waits on it (the far end of a pseudo-terminal closed,
// a USB adapter unplugged) can answer no more: check(), called from the wait's ticks, then
// says so and ends the process with exit code 1 at once instead of waiting out the time-out.
class DeviceWatch {
public:
    DeviceWatch(const PortName &pn, std::string what);  // what: "the request", ...
    void check() const;

private:
    std::string path_, display_, what_;
    Clock::time_point t0_;
};

// The FTDI converters RkUsbEnumClients lists.
struct FtdiDevice {
    DWORD index;
    std::string serial, description;
};
std::vector<FtdiDevice> listFtdiDevices();
// "COMn" (any case, optional ':'; also "\\.\COMn") to n, else 0.
unsigned comNumber(const std::string &s);

// ---- host window, message loop and port ----------------------------------------------------
struct Note {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// The host's client window on the calling thread; records the library's notifications.
class ClientWindow {
public:
    ClientWindow();
    ~ClientWindow();
    HWND hwnd() const { return hwnd_; }
    void clear();
    int count(UINT msg);
    bool find(UINT msg, Note *out);
    // Pumps this thread's messages until msg arrived or ms passed.
    bool waitFor(UINT msg, DWORD ms, Note *out = nullptr);

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l);
    HWND hwnd_ = nullptr;
    std::mutex m_;
    std::vector<Note> notes_;
};

// Dispatches this thread's messages until pred() holds or ms passed; false on time-out.
bool pumpUntil(DWORD ms, const std::function<bool()> &pred);
// Dispatches everything waiting now.
void pumpPending();

// The host's completeness test: complete when the last byte collected is the terminator
// set here (per process; the tool runs one text exchange at a time).
void setTextTerminator(int terminator);  // -1: nothing is ever complete
BOOL CALLBACK isCompleteByTerminator(HWND hWndClient, WORD cb, LPBYTE buf);

// A port window created on the calling thread, as a host creates it.
class Port {
public:
    Port(ClientWindow *client, RKISCOMPLETEPROC isComplete);
    ~Port();
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;
    HWND hwnd() const { return hwnd_; }
    // InitComm on COM(wPort+1) with the given line settings text; Failure when it fails.
    // wPhysComm RKPHYS_FTDI: the FTDI converter of index wPort.
    // device: the path it stands for, for saying why an open failed.
    void open(WORD wPort, const std::string &settings, const std::string &display, WORD wPhysComm = RKPHYS_SERIAL,
              const std::string &device = {});
    void close();
    bool isOpen() const { return open_; }

private:
    HWND hwnd_ = nullptr;
    bool open_ = false;
};

// Line settings: "--settings" text, with --baud replacing its rate; checked here so that a
// rate without a code is a usage error instead of a silent 4800.
RkComSettings lineSettings(WORD wPort, const std::string &settings);
std::string settingsWithBaud(const std::string &settings, const std::string &baud);

// Runs fn on a worker thread while this thread pumps its messages; false when it did not
// end within ms (the worker is then left running: the caller reports and exits).
bool runPumping(DWORD ms, const std::function<void()> &fn, const std::function<void()> &tick = {},
                DWORD tickMs = 100);
// Runs fn on a worker thread without pumping messages, calling tick every tickMs.
bool runWatching(DWORD ms, const std::function<void()> &fn, const std::function<void()> &tick,
                 DWORD tickMs = 100);

// ---- progress ------------------------------------------------------------------------------
// A one-line bar on stderr, redrawn in place (at most every 50 ms) when stderr is a
// terminal; silent otherwise.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    void update(double fraction, const std::string &text);
    // Draws the last state once more with `text` behind it and ends the line.
    void finish(const std::string &text);

private:
    void draw(double fraction, const std::string &text, const char *end);
    std::string label_;
    bool tty_;
    bool drawn_ = false;
    Clock::time_point last_{};
    double last_fraction_ = 0;
    std::string last_text_;
};

// ---- the library's diagnostic lines ---------------------------------------------------------
// Keeps the library's diagnostic lines (RkDebugSetCapture; one capture at a time) while it
// lives, for saying why a call failed when its result alone cannot tell.
class DiagLog {
public:
    DiagLog();
    ~DiagLog();
    DiagLog(const DiagLog &) = delete;
    DiagLog &operator=(const DiagLog &) = delete;
    // The last line holding `fragment`, without its "<n> " level prefix and line end; "" when none.
    std::string find(const std::string &fragment) const;

private:
    static void sink(void *ctx, int level, const char *text);
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// ---- file sender result ---------------------------------------------------------------------
// startWaitMs: how long the sender waits for the receiver's C (the setting "ymodemwait").
std::string ymodemResultText(LONG code, DWORD startWaitMs = 60000);
DWORD ymodemStartWaitMs();
std::string lastErrorText(DWORD err);
// "1 byte", "2 bytes".
std::string bytesText(long long n);

// Progress of RkRS_TXFile_YMODEM from its diagnostic lines.
struct SendProgress {
    std::atomic<long long> bytesRead{0};  // sum of "Read %d"
    std::atomic<int> blocksRead{0};       // reads that gave data
    std::atomic<int> attempts{0};         // "Len %d": blocks written (first tries and repeats)
    std::atomic<int> acks{0}, naks{0}, cans{0}, others{0};
    std::atomic<long long> bytesAcked{0};
    std::atomic<int> lastSize{0};
    std::atomic<int> lastRead{0};
    // Times of the first block and of the last ACK; written by the sender's thread, read
    // once it has ended.
    Clock::time_point firstBlock{}, lastAck{};
    // Bytes per second from the first block to the last ACK (0 before).
    double blockRate() const {
        double s = std::chrono::duration<double>(lastAck - firstBlock).count();
        return acks && s > 0 ? static_cast<double>(bytesAcked) / s : 0.0;
    }
    int retries() const { return attempts - blocksRead < 0 ? 0 : attempts - blocksRead; }
};
// Installs the diagnostic capture that feeds p while alive.
class SendWatch {
public:
    explicit SendWatch(SendProgress *p);
    ~SendWatch();

private:
    static void sink(void *ctx, int level, const char *text);
};

// Sends file on the port (opened by the caller) with RkRS_TXFile_YMODEM on a worker thread,
// drawing the progress; returns the result code, or throws Failure after timeoutMs.
// startWaitMs: the sender's wait for the receiver's C, for the progress text; tick runs
// every 100 ms while the sender works.
LONG sendFileWithProgress(HWND hPort, const std::string &file, long long fileSize, DWORD timeoutMs,
                          SendProgress &p, bool quiet, DWORD startWaitMs = 60000,
                          const std::function<void()> &tick = {});

}  // namespace rkt

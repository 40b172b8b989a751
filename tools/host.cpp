// The host side: a client window, message loops, a port, workers and progress display.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>

#include "rkuiext.h"
#include "tool.h"

namespace rkt {

// ---- client window ---------------------------------------------------------------------------

static const char kClientClass[] = "RkcomToolClient";

// Creates a window that is never shown and serves as a mailbox for the port's messages. The
// object's address is stored only once the window exists, so messages sent during creation find no
// object and get the default handling in proc().
ClientWindow::ClientWindow() {
    HINSTANCE hInst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = &ClientWindow::proc;
    wc.hInstance = hInst;
    wc.lpszClassName = kClientClass;
    RegisterClassA(&wc);  // a second client finds the class registered
    hwnd_ = CreateWindowExA(0, kClientClass, "rkcom", 0, 0, 0, 0, 0, nullptr, nullptr, hInst, nullptr);
    if (!hwnd_) throw Failure("cannot create the client window (error " + std::to_string(GetLastError()) + ")");
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// The address is cleared first, so that messages sent while the window is being destroyed no
// longer reach this object.
ClientWindow::~ClientWindow() {
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
}

// Records messages from WM_USER upward in the order they arrive and answers them with 0; lower
// ones go to the default handling. The list is guarded by m_, here as in the methods that read or
// empty it.
LRESULT CALLBACK ClientWindow::proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto *self = reinterpret_cast<ClientWindow *>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (self && msg >= WM_USER) {
        std::lock_guard lk(self->m_);
        self->notes_.push_back({msg, w, l});
        return 0;
    }
    return DefWindowProcA(h, msg, w, l);
}

void ClientWindow::clear() {
    std::lock_guard lk(m_);
    notes_.clear();
}

int ClientWindow::count(UINT msg) {
    std::lock_guard lk(m_);
    int n = 0;
    for (auto &x : notes_) n += x.msg == msg;
    return n;
}

// Gives the oldest note of this kind and leaves it in the list. A second wait for the same message
// therefore succeeds at once, unless clear() is called in between.
bool ClientWindow::find(UINT msg, Note *out) {
    std::lock_guard lk(m_);
    for (auto &x : notes_)
        if (x.msg == msg) {
            if (out) *out = x;
            return true;
        }
    return false;
}

// Must run on the thread that created the window, since a window's messages are dispatched only
// there.
bool ClientWindow::waitFor(UINT msg, DWORD ms, Note *out) {
    return pumpUntil(ms, [&] { return find(msg, out); });
}

// The null window handle takes the messages of all windows of the calling thread, so the port
// window is served along with the client window.
void pumpPending() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

// Messages are handled before pred is tested, and pred is tested at least once, even with ms 0.
bool pumpUntil(DWORD ms, const std::function<bool()> &pred) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pumpPending();
        if (pred()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        // A message ends the wait early. The limit of 50 ms is for conditions that change without
        // one, for example a value set by another thread, which are then noticed at the next
        // round.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left, 50)), QS_ALLINPUT);
    }
}

// ---- completeness test -------------------------------------------------------------------------

static std::atomic<int> g_terminator{'\r'};

// A negative value turns the test below off: no answer then counts as complete.
void setTextTerminator(int terminator) { g_terminator = terminator; }

// Looks at the last of the cb bytes received so far. After the 9 characters of "RKSIM,1.0" that is
// '0' and the answer is incomplete; with the carriage return as the tenth byte it is complete. The
// cb > 0 test keeps the index from falling before the buffer.
BOOL CALLBACK isCompleteByTerminator(HWND, WORD cb, LPBYTE buf) {
    int t = g_terminator;
    return t >= 0 && cb > 0 && buf[cb - 1] == static_cast<BYTE>(t);
}

// ---- port ----------------------------------------------------------------------------------

Port::Port(ClientWindow *client, RKISCOMPLETEPROC isComplete) {
    ComServerParams params{client ? client->hwnd() : nullptr, isComplete};
    hwnd_ = CreateCommServerWindow(GetModuleHandleA(nullptr), &params);
    if (!hwnd_) throw Failure("CreateCommServerWindow failed: the library could not create a port window");
}

// The line is closed while the window still exists, because ExitComm needs its handle.
Port::~Port() {
    close();
    if (hwnd_) DestroyWindow(hwnd_);
}

// What keeps a device from being opened, looked at after an open failed: 0 when nothing
// shows, else the last error it stands for. The in-use test takes the lock every open of a
// comm device takes, so another program's open shows.
static DWORD deviceRefusal(const std::string &device) {
    struct stat st{};
    // A path that is absent or runs through something that is no directory counts as not found.
    // Other stat errors tell nothing certain and give 0.
    if (stat(device.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : 0;
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : errno == EBUSY ? ERROR_SHARING_VIOLATION : 0;
    // The attempt does not wait: EWOULDBLOCK means that another open holds the lock. If the lock
    // is obtained instead, closing the descriptor gives it back straight away.
    DWORD r = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : 0;
    ::close(fd);
    return r;
}

// Why an open failed: the cause the device's open left as the thread's last error, told
// apart where one code stands for two (access denied is also what an open of a port in use
// gets, as on Windows), else what the device shows.
static std::string openFailureText(DWORD err, const std::string &device, const std::string &settings) {
    // The device is examined only when the code is missing or ambiguous; a clear code is kept. An
    // access denied turns into a sharing violation here if the lock shows the device is in use.
    if (!device.empty() && (err == 0 || err == ERROR_ACCESS_DENIED)) {
        DWORD seen = deviceRefusal(device);
        if (seen) err = seen;
    }
    const std::string dev = device.empty() ? std::string("the device") : device;
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such device " + dev + " (unplugged, or another name; 'rkcom list' shows the lines)";
    case ERROR_ACCESS_DENIED: {
        // The group hint is added only when the device's group is known and is not group 0, since
        // it would otherwise advise joining root's group.
        std::string why = "permission denied on " + dev;
        struct stat st{};
        if (!device.empty() && stat(device.c_str(), &st) == 0)
            if (group *g = getgrgid(st.st_gid); g && st.st_gid != 0)
                why += std::string(" (it belongs to the group ") + g->gr_name + ": 'sudo usermod -aG " + g->gr_name +
                       " $USER', then log in again)";
        return why;
    }
    case ERROR_SHARING_VIOLATION: return dev + " is in use by another program";
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED: return "the line refuses the settings \"" + settings + "\"";
    // Neither the last error nor the device showed a cause, so the text names the possible ones.
    case 0: return "InitComm failed: the device is missing, in use or refuses the settings";
    default: return "InitComm failed (error " + std::to_string(err) + ")";
    }
}

// An open line is closed first, and open_ is set only after success. Whatever throws on the way,
// refused settings included, leaves the port closed and ready for another open.
void Port::open(WORD wPort, const std::string &settings, const std::string &display, WORD wPhysComm,
                const std::string &device) {
    close();
    RkComSettings s = lineSettings(wPort, settings);
    s.wPhysComm = wPhysComm;
    // A failed InitComm is explained by the thread's last error. Clearing it keeps an older code
    // from being taken for the cause, and it is read right after the call before something else
    // can replace it.
    SetLastError(0);
    WORD r = InitComm(hwnd_, &s, 1);
    DWORD err = GetLastError();
    // An FTDI open answers 1 when it worked, 0 when not.
    if (wPhysComm == RKPHYS_FTDI ? r != 1 : r == 0xFFFF)
        throw Failure("cannot open " + display + ": " + openFailureText(err, device, settings));
    open_ = true;
}

// Can be called repeatedly: open_ makes sure that ExitComm runs once for each successful open.
void Port::close() {
    if (open_) ExitComm(hwnd_);
    open_ = false;
}

// Turns text such as "9600,N,8,1" into the library's record. The fields get start values,
// TranslateComSettings replaces them, and the same text is then parsed again with BuildCommDCBA to
// find requests that the record cannot express.
RkComSettings lineSettings(WORD wPort, const std::string &settings) {
    RkComSettings s;
    s.wPort = wPort;
    s.wBaudCode = 0xFFFF;  // to see whether the rate had a code
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = RKPHYS_SERIAL;
    if (!TranslateComSettings(settings.c_str(), &s.wPort))
        throw UsageError("--settings: \"" + settings + "\" is not a line setting like \"9600,N,8,1\"");
    // The record turns what it has no code for into 8 data bits, no parity and no handshake:
    // refused here rather than run with other settings than asked.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (BuildCommDCBA(settings.c_str(), &dcb)) {
        if (dcb.ByteSize == 5 || dcb.ByteSize == 6)
            throw UsageError("--settings: \"" + settings + "\": 5 or 6 data bits cannot be set (7 or 8)");
        if (dcb.StopBits == ONE5STOPBITS)
            throw UsageError("--settings: \"" + settings + "\": 1.5 stop bits cannot be set (1 or 2)");
        if (dcb.Parity == MARKPARITY || dcb.Parity == SPACEPARITY)
            throw UsageError("--settings: \"" + settings + "\": mark and space parity cannot be set (N, E or O)");
        // A text like "9600,N,8,1,x", for example, switches on fOutX and fInX and is refused here.
        if (dcb.fOutX || dcb.fInX || dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fDsrSensitivity ||
            dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
            dcb.fRtsControl == RTS_CONTROL_TOGGLE)
            throw UsageError("--settings: \"" + settings + "\": flow control cannot be set (the line runs without)");
    }
    // For a rate outside the list below, such as 14400, the start value 0xFFFF is still in place.
    if (s.wBaudCode == 0xFFFF)
        throw UsageError("--settings: the rate of \"" + settings +
                         "\" has no code (600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200)");
    return s;
}

// Replaces the rate and keeps the rest: "9600,E,7,1" with 19200 becomes "19200,E,7,1". An empty
// baud leaves the settings as they are.
std::string settingsWithBaud(const std::string &settings, const std::string &baud) {
    if (baud.empty()) return settings;
    // Called for its check alone; the number's text goes into the settings unchanged. Whether the
    // rate has a code is decided later in lineSettings().
    parseNumber("--baud", baud, 1, 4000000);
    if (settings.find('=') != std::string::npos) {
        // "baud=9600 parity=e stop=2": only the rate's value changes (or the rate is added),
        // the other keys stay.
        for (size_t i = 0; i < settings.size(); ++i) {
            // The key must stand at the start of a word, so the same letters inside a longer key
            // are not replaced.
            bool tokenStart = i == 0 || settings[i - 1] == ' ' || settings[i - 1] == '\t';
            if (tokenStart && strncasecmp(settings.c_str() + i, "baud=", 5) == 0) {
                // In "baud=9600 parity=e" the value ends at index 9, so the pieces are "baud=",
                // the new rate and " parity=e". With no blank after the value there is nothing to
                // append.
                size_t end = settings.find_first_of(" \t", i + 5);
                return settings.substr(0, i + 5) + baud + (end == std::string::npos ? std::string() : settings.substr(end));
            }
        }
        return settings + " baud=" + baud;
    }
    // Without a comma the settings consist of the rate alone, and the new rate replaces them
    // entirely.
    size_t comma = settings.find(',');
    return baud + (comma == std::string::npos ? std::string() : settings.substr(comma));
}

// ---- workers -------------------------------------------------------------------------------

namespace {
// The state shared by a worker thread and the one waiting for it. The worker stores error before
// it sets done, and the waiting side reads error only after done is set, so no lock is needed.
struct Worker {
    HANDLE done = nullptr;
    std::function<void()> fn;
    std::exception_ptr error;
};

// The worker owns a reference to its state, so that one left running after a time-out
// touches nothing of the caller's.
std::shared_ptr<Worker> startWorker(const std::function<void()> &fn) {
    auto w = std::make_shared<Worker>();
    // A manual-reset event stays set once the worker has ended, so it does not matter which wait
    // looks at it first or how often it is tested.
    w->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!w->done) throw Failure("CreateEvent failed");
    // The function object is copied, but whatever it captured by reference still belongs to the
    // caller and must last as long as the worker runs.
    w->fn = fn;
    std::thread([w] {
        // An exception that left the thread would end the whole program. It is kept here and
        // thrown again by finish() on the waiting thread.
        try {
            w->fn();
        } catch (...) {
            w->error = std::current_exception();
        }
        SetEvent(w->done);
    }).detach();
    return w;
}

// With done true the event is closed and the worker's exception, if there was one, is thrown
// again. A caller of the run functions thus sees true, false for a time-out, or the exception of
// its own fn.
bool finish(const std::shared_ptr<Worker> &w, bool done) {
    if (!done) return false;  // the handle stays with the running worker
    CloseHandle(w->done);
    w->done = nullptr;
    if (w->error) std::rethrow_exception(w->error);
    return true;
}
}  // namespace

// Runs fn on a worker while this thread keeps handling its messages, which is needed when fn waits
// for something a window of this thread does. It returns false after ms, with the worker still
// running.
bool runPumping(DWORD ms, const std::function<void()> &fn, const std::function<void()> &tick, DWORD tickMs) {
    auto w = startWorker(fn);
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return finish(w, false);
        // Woken by the worker's end, by a message or after tickMs, so tick runs at least about
        // that often and more often while messages arrive.
        DWORD r = MsgWaitForMultipleObjects(1, &w->done, FALSE, static_cast<DWORD>(std::min<long long>(left, tickMs)),
                                            QS_ALLINPUT);
        pumpPending();
        if (tick) tick();
        // The wait names one cause only, and the worker may also end during the pumping or the
        // tick. Testing the event again without waiting notices this without another round.
        if (r == WAIT_OBJECT_0 || WaitForSingleObject(w->done, 0) == WAIT_OBJECT_0) return finish(w, true);
    }
}

// Like runPumping(), but leaves this thread's messages in the queue until it returns, so windows
// of this thread do not handle posted messages meanwhile.
bool runWatching(DWORD ms, const std::function<void()> &fn, const std::function<void()> &tick, DWORD tickMs) {
    auto w = startWorker(fn);
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // With INFINITE the time left stays at tickMs and does not run down, so the deadline
        // computed above is not used.
        long long left = ms == INFINITE
                             ? tickMs
                             : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return finish(w, false);
        DWORD r = WaitForSingleObject(w->done, static_cast<DWORD>(std::min<long long>(left, tickMs)));
        if (tick) tick();
        if (r == WAIT_OBJECT_0) return finish(w, true);
    }
}

// ---- progress bar ----------------------------------------------------------------------------

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), tty_(isatty(STDERR_FILENO) != 0) {}

// The terminal's width on stderr, else $COLUMNS, else 80.
static int terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char *c = getenv("COLUMNS"))
        if (int n = atoi(c); n > 0) return n;
    return 80;
}

// The width counts the cells without the brackets, and the filled part is rounded to the nearest
// cell: 0.5 of 15 cells gives 8 filled and 7 dots. Values outside 0 to 1 are clamped, which keeps
// the loop inside the string.
static std::string bar(double f, int width) {
    if (f < 0) f = 0;
    if (f > 1) f = 1;
    int full = static_cast<int>(f * width + 0.5);
    std::string s(width + 2, '.');
    s.front() = '[';
    s.back() = ']';
    for (int i = 0; i < full; ++i) s[1 + i] = '#';
    return s;
}

// One line narrower than the terminal: a line that reached the last column would wrap, and
// the carriage return of the next update would then start a new line instead of redrawing.
void ProgressBar::draw(double fraction, const std::string &text, const char *end) {
    int cols = terminalColumns() - 1;
    char pct[8];
    // The percentage is cut, not rounded, so 0.999 shows as 99% and 100% appears only when
    // everything is done.
    snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(std::min(1.0, std::max(0.0, fraction)) * 100));
    // label, bar of 10 to 30 columns with its brackets, percentage, text: what does not fit
    // goes, the text first, then the bar's width.
    int fixed = static_cast<int>(label_.size()) + 1 + 1 + static_cast<int>(strlen(pct));
    // With the label "send", 80 columns and a text of 40 characters this is 79 - 10 - 2 - 1 - 40 =
    // 26 cells. From 57 characters on the bar stays at 10 and the text is cut below instead.
    int barWidth = std::clamp(cols - fixed - 2 - 1 - static_cast<int>(text.size()), 10, 30);
    std::string line = label_ + " " + bar(fraction, barWidth) + " " + pct;
    if (static_cast<int>(line.size()) > cols) line.resize(static_cast<size_t>(std::max(cols, 0)));
    else if (!text.empty() && static_cast<int>(line.size()) + 2 <= cols)
        line += " " + text.substr(0, static_cast<size_t>(cols - static_cast<int>(line.size()) - 1));
    // The carriage return goes back to the start of the line and the escape sequence erases what a
    // longer earlier line left behind. end is empty for a redraw and a newline for the final
    // state.
    fprintf(stderr, "\r%s\x1b[K%s", line.c_str(), end);
    fflush(stderr);
}

// Draws at most once in 50 ms. The values are stored before that test, so finish() shows the
// newest state even when its own drawing was left out. Nothing is drawn when stderr is not a
// terminal.
void ProgressBar::update(double fraction, const std::string &text) {
    if (!tty_) return;
    auto now = Clock::now();
    last_fraction_ = fraction;
    last_text_ = text;
    if (drawn_ && now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    drawn_ = true;
    draw(fraction, text, "");
}

// Redraws the last state with the closing text and ends the line. Clearing drawn_ makes a second
// call do nothing and lets a later update() draw at once.
void ProgressBar::finish(const std::string &text) {
    if (!tty_ || !drawn_) return;
    std::string t = last_text_;
    if (!text.empty()) t.append("  ").append(text);
    draw(last_fraction_, t, "\n");
    drawn_ = false;
}

// ---- diagnostic lines ---------------------------------------------------------------------------

DiagLog::DiagLog() { RkDebugSetCapture(&DiagLog::sink, this); }
// The capture holds a bare pointer to this object, so it is taken off before the object goes.
DiagLog::~DiagLog() { RkDebugSetCapture(nullptr, nullptr); }

void DiagLog::sink(void *ctx, int, const char *text) {
    auto *d = static_cast<DiagLog *>(ctx);
    std::string t = text;
    // "<1> overflow 320\n" -> "overflow 320"
    if (t.size() > 4 && t[0] == '<' && t[2] == '>' && t[3] == ' ') t.erase(0, 4);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    std::lock_guard<std::mutex> g(d->m_);
    // What a failure is told by comes last; a long exchange need not be kept whole.
    if (d->lines_.size() >= 4096) d->lines_.erase(d->lines_.begin(), d->lines_.begin() + 2048);
    // The trimming above takes 2048 lines at a time, so moving the remaining ones happens once in
    // 2048 calls and not for each line. The list holds at most 4096.
    d->lines_.push_back(std::move(t));
}

// Searches from the newest line back, so the latest match is returned, or an empty string when
// none matches. The result is a copy and stays valid when the list is trimmed later.
std::string DiagLog::find(const std::string &fragment) const {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
        if (it->find(fragment) != std::string::npos) return *it;
    return {};
}

// ---- file sender progress ----------------------------------------------------------------------

SendWatch::SendWatch(SendProgress *p) { RkDebugSetCapture(&SendWatch::sink, p); }
SendWatch::~SendWatch() { RkDebugSetCapture(nullptr, nullptr); }

// Builds the progress counts from the sender's diagnostic lines: "Read" for data taken from the
// file, "Len" for a block going out, "RS_RXInTime" for a byte from the receiver. The counts depend
// on the exact wording of these lines; with other texts they would stand still while the transfer
// itself went on.
void SendWatch::sink(void *ctx, int, const char *text) {
    auto *p = static_cast<SendProgress *>(ctx);
    int n = 0;
    unsigned x = 0;
    if (strncmp(text, "Read ", 5) == 0 && sscanf(text, "Read %d\n", &n) == 1) {
        // A read of 0 or less is not a block. It also sets lastRead to 0, so an ACK that follows
        // the end of the file adds nothing to bytesAcked.
        if (n > 0) {
            p->bytesRead += n;
            ++p->blocksRead;
        }
        p->lastRead = n > 0 ? n : 0;
    } else if (strncmp(text, "Len ", 4) == 0 && sscanf(text, "Len %d\n", &n) == 1) {
        // Stamped for the first block only, before attempts leaves 0; the display takes attempts 0
        // as still waiting for the receiver to start.
        if (p->attempts == 0) p->firstBlock = Clock::now();
        ++p->attempts;
        p->lastSize = n;
    } else if (strncmp(text, "RS_RXInTime ", 12) == 0 && sscanf(text, "RS_RXInTime %x\n", &x) == 1) {
        // The byte is printed in hexadecimal: 06 is ACK, 15 is NAK and 18 is CAN.
        if (x == 0x06) {
            p->lastAck = Clock::now();
            // Bytes are credited when they are acknowledged. A block sent again after a NAK has
            // further "Len" lines but no new "Read", so it is credited once, on its ACK.
            p->bytesAcked += p->lastRead;
            ++p->acks;
        } else if (x == 0x15) {
            ++p->naks;
        } else if (x == 0x18) {
            ++p->cans;
        } else {
            ++p->others;
        }
    }
}

// 9300 bytes in 1000 ms give "9.1 KiB/s"; from 1024 * 1024 bytes a second the unit changes to
// MiB/s. A time of 0 gives a rate of 0 instead of a division by zero.
static std::string rateText(double bytes, double ms) {
    char buf[32];
    double r = ms > 0 ? bytes / (ms / 1000.0) : 0;
    if (r >= 1024 * 1024) snprintf(buf, sizeof buf, "%.2f MiB/s", r / (1024 * 1024));
    else snprintf(buf, sizeof buf, "%.1f KiB/s", r / 1024);
    return buf;
}

// Runs the library's blocking file sender on a worker and redraws the bar about every 100 ms from
// the counts that SendWatch gathers in p. It returns the sender's result code, 0 meaning done.
// timeoutMs limits the whole transfer, while startWaitMs appears only in the waiting text and
// limits nothing here.
LONG sendFileWithProgress(HWND hPort, const std::string &file, long long fileSize, DWORD timeoutMs, SendProgress &p,
                          bool quiet, DWORD startWaitMs, const std::function<void()> &tick) {
    SendWatch watch(&p);
    ProgressBar pb("send");
    auto t0 = Clock::now();
    // Owned jointly with the worker, which also gets its own copy of the file name, so both still
    // exist for a sender that outlasts the time-out.
    auto result = std::make_shared<LONG>(0);
    auto draw = [&] {
        if (quiet) return;
        double ms = msSince(t0);
        char text[160];
        snprintf(text, sizeof text, "%lld/%lld B  blocks %d  ACK %d NAK %d  retries %d  %s", p.bytesAcked.load(),
                 fileSize, p.blocksRead.load(), p.acks.load(), p.naks.load(), p.retries(),
                 rateText(static_cast<double>(p.bytesAcked), ms).c_str());
        if (p.attempts == 0)
            snprintf(text, sizeof text, "waiting for the receiver's C (%.0f of %.0f s)", ms / 1000, startWaitMs / 1000.0);
        // An empty file is shown as complete, which also avoids dividing by its size of 0.
        pb.update(fileSize > 0 ? static_cast<double>(p.bytesAcked) / static_cast<double>(fileSize) : 1.0, text);
    };
    std::string name = file;
    // The port window stays on this thread; it is not pumped meanwhile, so the text receive
    // engine cannot take the receiver's answers between the sender's polls.
    bool ended = runWatching(
        timeoutMs, [hPort, name, result] { RkRS_TXFile_YMODEM(hPort, name.c_str(), result.get()); },
        [&] {
            if (tick) tick();
            draw();
        },
        100);
    if (!ended) {
        draw();
        pb.finish("gave up");
        abandon("the file send did not end within " + std::to_string(timeoutMs / 1000) + " s");
    }
    if (!quiet) {
        draw();
        pb.finish(*result == 0 ? "done" : "failed");
    }
    return *result;
}

}  // namespace rkt

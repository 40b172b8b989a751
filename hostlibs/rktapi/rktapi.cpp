// rktapi: modem calls on a Hayes-compatible modem, through the Windows comm calls (on POSIX
// the platform layer's). One call at a time: the library speaks for one modem line.
#include "rktapi.h"
#include "rkuiext.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

const char kKey[] = "Software\\Quendal\\pelmira\\rktapi";

struct Settings {
    std::string line, number, init = "ATE0V1", dial = "ATDT";
    DWORD baud = 115200, connectTimeOut = 60000, guardTime = 1000;
};

bool ReadString(HKEY hk, const char *name, std::string &out) {
    char buf[256];
    DWORD type = 0, cb = sizeof buf - 1;
    if (RegQueryValueExA(hk, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buf[cb < sizeof buf ? cb : sizeof buf - 1] = 0;
    out = buf;
    return true;
}

void ReadDword(HKEY hk, const char *name, DWORD &out) {
    DWORD v = 0, type = 0, cb = sizeof v;
    if (RegQueryValueExA(hk, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &cb) == ERROR_SUCCESS &&
        type == REG_DWORD && cb == sizeof v)
        out = v;
}

Settings LoadSettings() {
    Settings s;
    HKEY hk;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &hk) != ERROR_SUCCESS) return s;
    ReadString(hk, "Line", s.line);
    ReadString(hk, "Number", s.number);
    ReadString(hk, "Init", s.init);
    ReadString(hk, "Dial", s.dial);
    ReadDword(hk, "Baud", s.baud);
    ReadDword(hk, "ConnectTimeOut", s.connectTimeOut);
    ReadDword(hk, "GuardTime", s.guardTime);
    RegCloseKey(hk);
    return s;
}

// A number is dialled as part of an AT command: anything but dial characters could end the
// command and start another.
bool DialableNumber(const std::string &n) {
    if (n.empty() || n.size() > 40) return false;
    for (char c : n)
        if (!strchr("0123456789*#,WwPpTt!@ABCDabcd+", c)) return false;
    return true;
}

bool PrintableCommand(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Before the dial the line must have been quiet this long; a line that stays busy is dialled
// on after the longer time (only results read after the dial count in either case).
constexpr DWORD kQuietBeforeDialMs = 150;
constexpr DWORD kDropBeforeDialMaxMs = 1000;

enum class Result { None, Ok, Connect, Busy, NoCarrier, NoDialtone, NoAnswer, Error, Aborted, LineDown };

const char *ResultName(Result r) {
    switch (r) {
    case Result::Ok: return "OK";
    case Result::Connect: return "CONNECT";
    case Result::Busy: return "BUSY";
    case Result::NoCarrier: return "NO CARRIER";
    case Result::NoDialtone: return "NO DIALTONE";
    case Result::NoAnswer: return "NO ANSWER";
    case Result::Error: return "ERROR";
    case Result::Aborted: return "aborted";
    case Result::LineDown: return "line down";
    default: return "no result";
    }
}

Result Classify(const std::string &l) {
    if (l == "OK" || l == "0") return Result::Ok;
    // "CONNECT", "CONNECT 9600/ARQ"; not a longer word that begins with it.
    if (l.compare(0, 7, "CONNECT") == 0 && (l.size() == 7 || !isalpha(static_cast<unsigned char>(l[7]))))
        return Result::Connect;
    if (l == "BUSY" || l == "7") return Result::Busy;
    if (l == "NO CARRIER" || l == "3") return Result::NoCarrier;
    if (l == "NO DIALTONE" || l == "NO DIAL TONE" || l == "6") return Result::NoDialtone;
    if (l == "NO ANSWER" || l == "8") return Result::NoAnswer;
    if (l == "ERROR" || l == "4") return Result::Error;
    return Result::None;  // echo, RING, information text
}

// The modem line while this library has it.
class ModemLine {
public:
    ModemLine(HANDLE h, HANDLE hAbort) : h_(h), abort_(hAbort) {
        ovRead_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ovWrite_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~ModemLine() {
        if (ovRead_.hEvent) CloseHandle(ovRead_.hEvent);
        if (ovWrite_.hEvent) CloseHandle(ovWrite_.hEvent);
    }
    bool ok() const { return ovRead_.hEvent && ovWrite_.hEvent; }

    // Writes all of s, at most 5 s (an AT command is short).
    bool Write(const std::string &s) {
        DWORD n = 0;
        ResetEvent(ovWrite_.hEvent);
        if (WriteFile(h_, s.data(), static_cast<DWORD>(s.size()), &n, &ovWrite_)) return n == s.size();
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(ovWrite_.hEvent, 5000) != WAIT_OBJECT_0) CancelIo(h_);
        return GetOverlappedResult(h_, &ovWrite_, &n, TRUE) && n == s.size();
    }

    // Next byte: -1 when the deadline (tick count) passed, -2 when aborted, -3 line error.
    int ReadByte(DWORD deadline, bool abortable) {
        for (;;) {
            LONG left = static_cast<LONG>(deadline - GetTickCount());
            if (left <= 0) return -1;
            // A read that returns with the first byte, or after `left` ms with none.
            COMMTIMEOUTS to{MAXDWORD, MAXDWORD, static_cast<DWORD>(left), 0, 0};
            if (!SetCommTimeouts(h_, &to)) return -3;
            BYTE b = 0;
            DWORD n = 0;
            ResetEvent(ovRead_.hEvent);
            BOOL done = ReadFile(h_, &b, 1, &n, &ovRead_);
            if (!done) {
                if (GetLastError() != ERROR_IO_PENDING) return -3;
                HANDLE hs[2] = {ovRead_.hEvent, abort_};
                DWORD w = WaitForMultipleObjects(abortable ? 2 : 1, hs, FALSE, static_cast<DWORD>(left) + 1000);
                if (w != WAIT_OBJECT_0) CancelIo(h_);
                done = GetOverlappedResult(h_, &ovRead_, &n, TRUE);
                if (w == WAIT_OBJECT_0 + 1 && n == 0) return -2;
                if (!done && n == 0) return w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1 ? -3 : -1;
            }
            if (n == 1) return b;
            if (abortable && WaitForSingleObject(abort_, 0) == WAIT_OBJECT_0) return -2;
        }
    }

    // Reads result lines until one is a result code (lines end with LF, other CRs are dropped;
    // a numeric result ends with its CR).
    Result ReadResult(DWORD ms, bool abortable) {
        DWORD deadline = GetTickCount() + ms;
        std::string l;
        for (;;) {
            int c = ReadByte(deadline, abortable);
            if (c == -1) return Result::None;
            if (c == -2) return Result::Aborted;
            if (c < 0) return Result::LineDown;
            if (c == '\r') {
                // A numeric result (V0, as a stored profile may answer ATZ) ends with CR alone.
                if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) {
                    Result r = Classify(l);
                    if (r != Result::None) return r;
                    l.clear();
                }
                continue;
            }
            if (c != '\n') {
                if (l.size() < 200) l += static_cast<char>(c);
                continue;
            }
            Result r = Classify(l);
            if (r != Result::None) return r;
            l.clear();
        }
    }

    // Drops what waits on the line and what follows until the modem has been quiet for
    // quietMs, at most maxMs in all (a line that never falls silent, a RING storm, does not
    // hold the dial up). False when aborted or the line failed.
    bool DropWaiting(DWORD quietMs, DWORD maxMs, bool abortable) {
        PurgeComm(h_, PURGE_RXCLEAR);
        DWORD end = GetTickCount() + maxMs;
        for (;;) {
            DWORD quietEnd = GetTickCount() + quietMs;
            if (static_cast<LONG>(quietEnd - end) > 0) quietEnd = end;
            int c = ReadByte(quietEnd, abortable);
            if (c == -1) return true;
            if (c < -1) return false;
        }
    }

    Result Command(const std::string &cmd, DWORD ms, bool abortable) {
        if (!Write(cmd + "\r")) return Result::LineDown;
        return ReadResult(ms, abortable);
    }

private:
    HANDLE h_;
    HANDLE abort_;
    OVERLAPPED ovRead_{};
    OVERLAPPED ovWrite_{};
};

enum class State { Idle, Dialling, Connected };

struct Call {
    CRITICAL_SECTION cs;
    State state = State::Idle;
    HANDLE hLine = INVALID_HANDLE_VALUE;
    HANDLE hThread = nullptr;
    HANDLE hAbort = nullptr;
    HWND hPort = nullptr;
    RKTAPI_STARTSTOP pfn = nullptr;
    Settings settings;
    std::string numberOverride;
    Call() {
        InitializeCriticalSection(&cs);
        hAbort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
};

Call &TheCall() {
    static Call c;
    return c;
}

struct Lock {
    explicit Lock(Call &c) : c_(c) { EnterCriticalSection(&c_.cs); }
    ~Lock() { LeaveCriticalSection(&c_.cs); }
    Call &c_;
};

void DropDtr(HANDLE h) {
    // Fails on lines without modem-control signals; the close that follows drops it there.
    EscapeCommFunction(h, CLRDTR);
}

// A call that never connected: stop the modem dialling (any character does), hang up,
// close the line.
void AbandonLine(ModemLine &m, HANDLE h, bool dialling) {
    if (dialling) {
        m.Write("\r");
        m.ReadResult(2000, false);
    }
    m.Command("ATH", 1000, false);
    DropDtr(h);
    CloseHandle(h);
}

// The escape needs silence on both sides of "+++".
void EscapeToCommands(ModemLine &m, DWORD guard) {
    Sleep(guard);
    m.Write("+++");
    Sleep(guard + guard / 2);
}

HANDLE OpenLine(const Settings &s);

// A connected call whose line the start routine did not take: the line was closed with the
// refusal, which drops DTR; a modem that holds the call without DTR is hung up on the line
// opened again.
void HangUpAnew(const Settings &s) {
    HANDLE h = OpenLine(s);
    if (h == INVALID_HANDLE_VALUE) {
        RkDebugOut("rktapi: cannot open %s again to hang up (%lu)\n", s.line.c_str(),
                   static_cast<unsigned long>(GetLastError()));
        return;
    }
    {
        ModemLine m(h, nullptr);
        if (m.ok()) {
            EscapeToCommands(m, s.guardTime);
            m.Command("ATH", 1000, false);
        }
    }
    DropDtr(h);
    CloseHandle(h);
}

DWORD WINAPI DialThread(LPVOID) {
    Call &c = TheCall();
    HANDLE h;
    HWND hPort;
    RKTAPI_STARTSTOP pfn;
    Settings s;
    std::string number;
    {
        Lock lk(c);
        h = c.hLine;
        hPort = c.hPort;
        pfn = c.pfn;
        s = c.settings;
        number = c.numberOverride.empty() ? s.number : c.numberOverride;
    }
    ModemLine m(h, c.hAbort);
    Result r = m.ok() ? m.Command("ATZ", 3000, true) : Result::LineDown;
    if (r == Result::Ok && !s.init.empty()) r = m.Command(s.init, 3000, true);
    bool dialling = false;
    // Only a result read after the dial command is the dial's: a CONNECT that the modem
    // queued after the init's OK (an auto-answer profile) would connect a call nobody dialled.
    if (r == Result::Ok && !m.DropWaiting(kQuietBeforeDialMs, kDropBeforeDialMaxMs, true)) r = Result::Aborted;
    if (r == Result::Ok) {
        RkDebugOut("rktapi: dialling %s\n", number.c_str());
        if (m.Write(s.dial + number + "\r")) {
            dialling = true;
            r = m.ReadResult(s.connectTimeOut, true);
        } else {
            r = Result::LineDown;
        }
    }
    bool aborted = WaitForSingleObject(c.hAbort, 0) == WAIT_OBJECT_0;
    RkDebugOut("rktapi: modem answered %s%s\n", ResultName(r), r == Result::Connect && !dialling ? " before the dial" : "");
    // A CONNECT to the reset or the init string is a call the modem took by itself.
    if (r == Result::Connect && dialling && !aborted) {
        if (pfn(1, hPort, h)) {
            Lock lk(c);
            c.state = State::Connected;
            return 1;
        }
        // The line went with the call, taken or not: a start that fails closes it.
        HangUpAnew(s);
    } else {
        if (r == Result::Connect) {
            // Abandoned or not dialled: the line is still ours, and the modem is on line.
            EscapeToCommands(m, s.guardTime);
        }
        AbandonLine(m, h, dialling && (r == Result::None || r == Result::Aborted));
    }
    {
        Lock lk(c);
        c.hLine = INVALID_HANDLE_VALUE;
        c.state = State::Idle;
    }
    // The waiting open learns at once that there will be no connection.
    if (!aborted) pfn(0, hPort, nullptr);
    return 0;
}

HANDLE OpenLine(const Settings &s) {
    std::string name = s.line;
    if (name.size() > 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 'm') name = "\\\\.\\" + name;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = s.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    SetCommMask(h, 0);
    PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    return h;
}

}  // namespace

extern "C" RKTAPI_API int __cdecl InitializeTAPI(int) {
    return LoadSettings().line.empty() ? 0 : 1;
}

extern "C" RKTAPI_API int __cdecl DialCall(RKTAPI_STARTSTOP pfn, HWND hPort) {
    Call &c = TheCall();
    if (!pfn || !c.hAbort) return 0;
    HANDLE old = nullptr;
    {
        Lock lk(c);
        if (c.state != State::Idle) return 0;
        old = c.hThread;  // a finished attempt
        c.hThread = nullptr;
    }
    if (old) {
        WaitForSingleObject(old, INFINITE);
        CloseHandle(old);
    }
    Settings s = LoadSettings();
    Lock lk(c);
    if (c.state != State::Idle || c.hThread) return 0;
    std::string number = c.numberOverride.empty() ? s.number : c.numberOverride;
    if (s.line.empty() || !DialableNumber(number) || !PrintableCommand(s.init) || !PrintableCommand(s.dial)) {
        RkDebugOut("rktapi: no line or no valid number set\n");
        return 0;
    }
    HANDLE h = OpenLine(s);
    if (h == INVALID_HANDLE_VALUE) {
        RkDebugOut("rktapi: cannot open %s (%lu)\n", s.line.c_str(), static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    ResetEvent(c.hAbort);
    c.settings = s;
    c.hLine = h;
    c.hPort = hPort;
    c.pfn = pfn;
    c.state = State::Dialling;
    DWORD tid;
    c.hThread = CreateThread(nullptr, 0, DialThread, nullptr, 0, &tid);
    if (!c.hThread) {
        CloseHandle(h);
        c.hLine = INVALID_HANDLE_VALUE;
        c.state = State::Idle;
        return 0;
    }
    return 1;
}

extern "C" RKTAPI_API int __cdecl HangupCall(void) {
    Call &c = TheCall();
    HANDLE th;
    {
        Lock lk(c);
        th = c.hThread;
        c.hThread = nullptr;
    }
    bool had = false;
    if (th) {
        // Every wait of the dial thread ends on the abort event.
        {
            Lock lk(c);
            had = c.state != State::Idle;
        }
        SetEvent(c.hAbort);
        WaitForSingleObject(th, INFINITE);
        CloseHandle(th);
    }
    HANDLE h;
    HWND hPort;
    RKTAPI_STARTSTOP pfn;
    DWORD guard;
    {
        Lock lk(c);
        if (c.state != State::Connected) return had ? 1 : 0;
        h = c.hLine;
        hPort = c.hPort;
        pfn = c.pfn;
        guard = c.settings.guardTime;
    }
    {
        ModemLine m(h, c.hAbort);
        // The answers are not read: the line belongs to the start/stop routine until it is
        // released.
        EscapeToCommands(m, guard);
        m.Write("ATH\r");
        Sleep(200);
        DropDtr(h);
    }
    // The handle was the routine's since it took it; a 0 here means it released it already.
    pfn(0, hPort, nullptr);
    Lock lk(c);
    c.hLine = INVALID_HANDLE_VALUE;
    c.state = State::Idle;
    return 1;
}

extern "C" RKTAPI_API void __cdecl RkTapiSetNumber(const char *number) {
    Call &c = TheCall();
    Lock lk(c);
    c.numberOverride = number ? number : "";
}

// Exchanges with the instrument simulator (sim/, the rksim program) under Wine, over COM
// ports that are pseudo-terminals: COM3 plays the framed protocol (echoing each request),
// COM4 the text protocol ("ID?" answered with "RK-SIM"; "NOP" never answered), COM5 an
// XMODEM-1K receiver that writes what it gets to the file RK_XM_OUT names, COM6 the framed
// protocol in checksum mode. wine/run.sh starts
// the simulators before this program.
#include "peer.h"

#include <rkcom.h>

#include <cstring>
#include <string>
#include <vector>

using wt::check;

namespace {

const WORD kFramedPort = 2;  // COM3
const WORD kTextPort = 3;    // COM4
const WORD kFilePort = 4;    // COM5
const WORD kChecksumPort = 5;  // COM6

RkComSettings Settings(WORD port)
{
    RkComSettings s;
    s.wPort = port;
    s.wBaudCode = 8;  // 115200
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    return s;
}

std::vector<BYTE> Pattern(size_t n, unsigned seed)
{
    std::vector<BYTE> b(n);
    unsigned x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<BYTE>(x >> 16);
    }
    return b;
}

struct Progress {
    int calls = 0;
    WORD lastBlock = 0, blocks = 0;
    DWORD stored = 0;
    bool consistent = true;
    static BOOL CALLBACK Fn(WORD block, WORD blocks, DWORD stored, DWORD_PTR data)
    {
        auto *p = reinterpret_cast<Progress *>(data);
        if (p->calls > 0 && (blocks != p->blocks || block != p->lastBlock + 1))
            p->consistent = false;
        p->calls++;
        p->lastBlock = block;
        p->blocks = blocks;
        p->stored = stored;
        return TRUE;
    }
};

// Synchronous requests in the framed protocol, on a port whose window has a thread of its
// own (the calling thread blocks).
void TestFramed()
{
    HWND h = nullptr;
    HANDLE th = nullptr;
    if (!check(RkCreateComWnd(&h, &th) == 1 && h, "RkCreateComWnd port for the framed instrument"))
        return;
    RkComSettings s = Settings(kFramedPort);
    if (!check(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)) == 0, "COM3 opens"))
        return;
    check(SetLogComm(h, 1, 0) == 1, "SetLogComm: framed protocol, CRC mode");
    check(SetAdressPair(h, 1, 1) == 1, "address 0x11, the simulator's");

    // Sizes around the 120-byte block.
    const size_t sizes[] = {1, 5, 119, 120, 121, 240, 1000, 5000};
    for (size_t n : sizes) {
        std::vector<BYTE> req = Pattern(n, static_cast<unsigned>(n));
        std::vector<BYTE> answer(n + 16, 0xEE);
        LONG r = RkSimpleDataGet2(h, 0, req.data(), static_cast<DWORD>(n), answer.data(), static_cast<DWORD>(answer.size()),
                                  5000, nullptr, 0);
        check(r == static_cast<LONG>(n) && memcmp(answer.data(), req.data(), n) == 0,
              "RkSimpleDataGet2 of %u bytes: the echo comes back whole (%ld)", static_cast<unsigned>(n), r);
    }
    check(RkGetLastError(h) == 0, "RkGetLastError after a completed request: 0");

    // The 16-bit form cuts the request length.
    std::vector<BYTE> req = Pattern(0x10000 + 7, 99);
    std::vector<BYTE> answer(64, 0);
    LONG r = RkSimpleDataGet(h, 0, req.data(), 0x10000 + 7, answer.data(), 64, 5000, nullptr, 0);
    check(r == 7 && memcmp(answer.data(), req.data(), 7) == 0, "RkSimpleDataGet sends the low 16 bits of the length (%ld)", r);

    // Progress over a 10-block answer.
    Progress prog;
    std::vector<BYTE> big = Pattern(1200, 5), got(1300, 0);
    r = RkSimpleDataGet2(h, 0, big.data(), 1200, got.data(), 1300, 5000, &Progress::Fn, reinterpret_cast<DWORD_PTR>(&prog));
    check(r == 1200 && memcmp(got.data(), big.data(), 1200) == 0, "a 1200-byte exchange with a progress callback (%ld)", r);
    // Called for every acknowledged block but the last, which ends the reception instead.
    check(prog.calls == 9 && prog.blocks == 10 && prog.consistent && prog.lastBlock == 8 && prog.stored == 1080,
          "progress: blocks 0 to 8 of 10 reported, 1080 bytes stored by then (%d calls, %u blocks, %lu)", prog.calls,
          prog.blocks, prog.stored);

    // Too small an answer buffer.
    std::vector<BYTE> small(100, 0);
    r = RkSimpleDataGet2(h, 0, big.data(), 500, small.data(), 100, 3000, nullptr, 0);
    check(r == -1 && RkGetLastError(h) == CSM_RX_OVERFLOW, "an answer larger than the buffer: -1, last error 1087 (%ld, %lu)",
          r, RkGetLastError(h));

    // A frame with another address: the simulator does not answer it.
    SetAdressPair(h, 1, 2);
    DWORD start = GetTickCount();
    r = RkSimpleDataGet2(h, 0, big.data(), 10, got.data(), 100, 800, nullptr, 0);
    DWORD took = GetTickCount() - start;
    check(r == -1 && took >= 700, "a request to another address times out: -1 after about 800 ms (%ld, %lu ms)", r, took);
    SetAdressPair(h, 1, 1);
    r = RkSimpleDataGet2(h, 0, big.data(), 10, got.data(), 100, 5000, nullptr, 0);
    check(r == 10, "with the right address again the instrument answers (%ld)", r);

    // A sys-control request: the simulator echoes it in a sys-control answer.
    BYTE sys[64] = {};
    r = RkSimpleDataGet2(h, 2, reinterpret_cast<const BYTE *>("STAT"), 4, sys, sizeof sys, 3000, nullptr, 0);
    check(r >= 0 && memcmp(sys, "STAT", 4) == 0, "a sys-control request is answered (%ld, \"%.4s\")", r, sys);
    std::vector<BYTE> tooLong(64, 'x');
    check(LinkTransmitSysControl(h, tooLong.data(), 64, sys, nullptr, sizeof sys) == 0,
          "a sys-control frame longer than its length field allows is refused");

    // Modem lines and queues of the open line.
    check(DoEscapeCommFunction(h, CLRDTR) && DoEscapeCommFunction(h, SETDTR), "DoEscapeCommFunction CLRDTR, SETDTR");
    check(FlushQueues(h) == 1 && WaitComEmpty(h) == 1, "FlushQueues and WaitComEmpty: 1");

    check(SendMessageA(h, CSM_EXITCOMM, 0, 0) == 1, "COM3 closes");
    check(!DoEscapeCommFunction(h, SETDTR), "DoEscapeCommFunction on the closed line fails");
    SendMessageA(h, WM_CLOSE, 0, 0);
    check(WaitForSingleObject(th, 5000) == WAIT_OBJECT_0, "the port's thread ends");
    CloseHandle(th);
}

// The checksum mode of the framed protocol: it only talks to a peer in the same mode.
void TestChecksum()
{
    HWND h = nullptr;
    HANDLE th = nullptr;
    if (!check(RkCreateComWnd(&h, &th) == 1 && h, "RkCreateComWnd port for the checksum instrument"))
        return;
    RkComSettings s = Settings(kChecksumPort);
    check(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)) == 0, "COM6 opens");
    SetAdressPair(h, 1, 1);
    std::vector<BYTE> req = Pattern(300, 3), answer(400, 0);
    SetLogComm(h, 1, 0);
    LONG r = RkSimpleDataGet2(h, 0, req.data(), 300, answer.data(), 400, 800, nullptr, 0);
    check(r == -1, "in CRC mode the checksum instrument does not answer (%ld)", r);
    // The refused exchange may still have repeat requests on their way: a host lets the
    // line settle and flushes before it starts again.
    Sleep(600);
    FlushQueues(h);
    SetLogComm(h, 1, 1);
    r = RkSimpleDataGet2(h, 0, req.data(), 300, answer.data(), 400, 5000, nullptr, 0);
    check(r == 300 && memcmp(answer.data(), req.data(), 300) == 0, "in checksum mode it echoes 300 bytes (%ld)", r);
    SendMessageA(h, CSM_EXITCOMM, 0, 0);
    SendMessageA(h, WM_CLOSE, 0, 0);
    check(WaitForSingleObject(th, 5000) == WAIT_OBJECT_0, "the port's thread ends");
    CloseHandle(th);
}

UINT g_lastNote = 0;
LPARAM g_lastParam = 0;
LRESULT CALLBACK NoteProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == CSM_DATA_DONE || msg == CSM_RX_OVERFLOW) {
        g_lastNote = msg;
        g_lastParam = lParam;
        return 0;
    }
    return DefWindowProcA(h, msg, wParam, lParam);
}

// Waits for the end of a block reception, dispatching this thread's messages.
UINT AwaitReception(DWORD ms)
{
    DWORD start = GetTickCount();
    while (!g_lastNote && GetTickCount() - start < ms) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return g_lastNote;
}

// A block transfer whose answer buffer's capacity is given (LinkTransmitFnEx): the part that
// does not fit is never written.
void TestBlockCapacity()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = NoteProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "RkInstrumentClient";
    RegisterClassA(&wc);
    HWND client = CreateWindowExA(0, wc.lpszClassName, "client", 0, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    ComServerParams params = {client, nullptr};
    HWND p = CreateCommServerWindow(GetModuleHandleA(nullptr), &params);
    RkComSettings s = Settings(kFramedPort);
    if (!check(p && InitComm(p, &s, 1) == 0, "COM3 opens on a port with a client window"))
        return;
    SetLogComm(p, 1, 0);
    SetAdressPair(p, 1, 1);
    std::vector<BYTE> req = Pattern(300, 77), buf(400, 0xEE);
    g_lastNote = 0;
    check(LinkTransmitFnEx(p, req.data(), 300, 0, buf.data(), nullptr, 200) == 1, "LinkTransmitFnEx starts the transfer");
    UINT note = AwaitReception(5000);
    bool untouched = true;
    for (size_t i = 120; i < buf.size(); i++)
        untouched = untouched && buf[i] == 0xEE;
    check(note == CSM_RX_OVERFLOW && memcmp(buf.data(), req.data(), 120) == 0 && untouched,
          "a 300-byte echo into 200 bytes: block 0 stored, then CSM_RX_OVERFLOW, nothing written beyond (%u)", note);
    g_lastNote = 0;
    check(LinkTransmitFnEx(p, req.data(), 300, 0, buf.data(), nullptr, 400) == 1, "again with room for the answer");
    note = AwaitReception(5000);
    check(note == CSM_DATA_DONE && g_lastParam == 300 && memcmp(buf.data(), req.data(), 300) == 0,
          "the echo of 300 bytes arrives whole (%u, %ld)", note, static_cast<long>(g_lastParam));
    ExitComm(p);
    DestroyWindow(p);
    DestroyWindow(client);
}

// Polled exchanges in the text protocol, on a port of the calling thread.
void TestText()
{
    HWND p = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    if (!check(p != nullptr, "port for the text instrument"))
        return;
    RkComSettings s = Settings(kTextPort);
    if (!check(InitComm(p, &s, 1) == 0, "COM4 opens"))
        return;
    check(SetLogComm(p, 0, 0) == 1, "SetLogComm: text protocol");
    SetPollTimeOut(p, 2000);

    BYTE dest[400] = {};
    WORD r = RKLogTransmitAndPollComm(p, reinterpret_cast<const BYTE *>("ID?\r"), 4, dest, 7);
    check(r == 7 && memcmp(dest, "RK-SIM\r", 7) == 0, "RKLogTransmitAndPollComm \"ID?\": \"RK-SIM\\r\" (%u)", r);

    memset(dest, 0, sizeof dest);
    check(RKLogTransmitFn(p, reinterpret_cast<const BYTE *>("ID?\r"), 4) == 1, "RKLogTransmitFn \"ID?\"");
    r = PollCommExt(p, '\r', dest);
    check(r == 7 && memcmp(dest, "RK-SIM\r", 7) == 0, "PollCommExt to CR: 7 bytes with the terminator (%u)", r);

    // Echo of other commands, polled by count.
    memset(dest, 0, sizeof dest);
    r = RKLogTransmitAndPollComm(p, reinterpret_cast<const BYTE *>("MEAS 12\r"), 8, dest, 8);
    check(r == 8 && memcmp(dest, "MEAS 12\r", 8) == 0, "an echoed command polled by count (%u)", r);

    // An unanswered command: the poll ends with the poll time-out.
    SetPollTimeOut(p, 300);
    DWORD start = GetTickCount();
    r = RKLogTransmitAndPollComm(p, reinterpret_cast<const BYTE *>("NOP\r"), 4, dest, 5);
    DWORD took = GetTickCount() - start;
    check(r == 0 && took >= 250 && took < 3000, "no answer: 0 after the poll time-out (%u, %lu ms)", r, took);

    check(ExitComm(p) == 1, "COM4 closes");
    DestroyWindow(p);
}

std::string Env(const char *name)
{
    char buf[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n && n < sizeof buf ? std::string(buf) : std::string();
}

std::vector<BYTE> ReadFileAll(const std::string &name)
{
    std::vector<BYTE> data;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return data;
    BYTE buf[4096];
    DWORD got;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        data.insert(data.end(), buf, buf + got);
    CloseHandle(h);
    return data;
}

// The file sender against the simulator's XMODEM-1K receiver.
void TestFileSend()
{
    std::string out = Env("RK_XM_OUT");
    if (!check(!out.empty(), "RK_XM_OUT names the receiver's file"))
        return;
    HWND p = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    RkComSettings s = Settings(kFilePort);
    if (!check(p && InitComm(p, &s, 1) == 0, "COM5 opens"))
        return;

    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "rkx", 0, name);
    // 3000 bytes: two 1024-byte blocks and a last one of 952 bytes filled up to 1024.
    std::vector<BYTE> content = Pattern(3000, 17);
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(h, content.data(), (DWORD)content.size(), &put, nullptr);
    CloseHandle(h);
    DeleteFileA(out.c_str());

    LONG result = 12345;
    DWORD start = GetTickCount();
    WORD r = RkRS_TXFile_YMODEM(p, name, &result);
    DWORD took = GetTickCount() - start;
    check(r == 1 && result == 0, "RkRS_TXFile_YMODEM sends the file: 1, result 0 (%u, %ld, %lu ms)", r, result, took);
    std::vector<BYTE> got;
    for (int i = 0; i < 40 && got.size() < 3072; i++) {
        Sleep(50);
        got = ReadFileAll(out);
    }
    bool same = got.size() == 3072 && memcmp(got.data(), content.data(), 3000) == 0;
    for (size_t i = 3000; same && i < got.size(); i++)
        same = got[i] == 0x1A;
    check(same, "the receiver got the 3000 bytes, filled with 0x1A to 3072 (%u bytes)", (unsigned)got.size());

    // A file that does not exist: result -1, nothing sent.
    result = 0;
    std::string missing = std::string(dir) + "rk-no-such-file.bin";
    r = RkRS_TXFile_YMODEM(p, missing.c_str(), &result);
    check(r == 0 && result == -1, "a missing file: 0, result -1 (%u, %ld)", r, result);

    DeleteFileA(name);
    check(ExitComm(p) == 1, "COM5 closes");
    DestroyWindow(p);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    TestFramed();
    TestBlockCapacity();
    TestChecksum();
    TestText();
    TestFileSend();
    return wt::summary();
}

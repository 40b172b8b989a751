// The control line to the pseudo-terminal peer (wine/ptypeer.c) and the pass/fail tally of
// the Windows test programs. The peer serves one command per line on a COM port of its own.
#pragma once
#include <windows.h>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string>

namespace wt {

inline int g_passed = 0, g_failed = 0;

inline bool check(bool ok, const char *what, ...)
{
    va_list ap;
    va_start(ap, what);
    std::printf("%s: ", ok ? "ok  " : "FAIL");
    std::vprintf(what, ap);
    std::printf("\n");
    std::fflush(stdout);
    va_end(ap);
    (ok ? g_passed : g_failed)++;
    return ok;
}

inline int summary()
{
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    std::fflush(stdout);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}

inline std::string hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        unsigned char b = static_cast<const unsigned char *>(data)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Blocking, one byte at a time with a time-out per byte: the line is slow and short.
class Peer {
public:
    bool open(const char *device)
    {
        h_ = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h_ == INVALID_HANDLE_VALUE)
            return false;
        COMMTIMEOUTS to = {0, 0, 10000, 0, 5000};
        SetCommTimeouts(h_, &to);
        return true;
    }
    ~Peer() { if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_); }

    std::string ask(const std::string &cmd)
    {
        std::string line = cmd + "\n";
        DWORD n = 0;
        if (!WriteFile(h_, line.data(), (DWORD)line.size(), &n, nullptr) || n != line.size())
            return "error: write";
        std::string answer;
        for (;;) {
            char c;
            if (!ReadFile(h_, &c, 1, &n, nullptr) || n != 1)
                return "error: no answer";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }
    // Bytes into the data line, as if the instrument sent them.
    bool send(const void *data, size_t n) { return ask("tx " + hex(data, n)) == "ok"; }
    bool send(const char *text) { return send(text, std::strlen(text)); }
    // What arrived on the data line (hex), waiting up to ms for count bytes.
    std::string receive(int count, int ms)
    {
        std::string a = ask("rx " + std::to_string(count) + " " + std::to_string(ms));
        return a.rfind("rx ", 0) == 0 ? a.substr(3) : "error: " + a;
    }
    bool drop() { return ask("drop") == "ok"; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

} // namespace wt

// The RKCOM_LOG sink on Windows: stderr or a file opened once for appending.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace rkui {

namespace {

HANDLE g_h = INVALID_HANDLE_VALUE;
bool g_ownHandle = false;
std::once_flag g_once;

void openSink()
{
    char name[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableA("RKCOM_LOG", name, sizeof name);
    if (n == 0 || n >= sizeof name)
        return;
    if (std::strcmp(name, "stderr") == 0) {
        g_h = GetStdHandle(STD_ERROR_HANDLE);
        if (g_h == NULL)
            g_h = INVALID_HANDLE_VALUE;
        return;
    }
    // FILE_APPEND_DATA alone: every write goes to the end, whoever else appends.
    // A reparse point (symbolic link) is opened as itself and then refused.
    HANDLE h = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        return;
    }
    g_h = h;
    g_ownHandle = true;
}

}  // namespace

bool SinkActive()
{
    std::call_once(g_once, openSink);
    return g_h != INVALID_HANDLE_VALUE;
}

void SinkWrite(const char *line, size_t len)
{
    while (len > 0) {
        DWORD done = 0;
        if (!WriteFile(g_h, line, static_cast<DWORD>(len), &done, NULL) || done == 0)
            return;
        line += done;
        len -= done;
    }
}

size_t TimeStamp(char *buf, size_t cap)
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    int n = std::snprintf(buf, cap, "%02u:%02u:%02u.%03u", st.wHour, st.wMinute, st.wSecond,
                          st.wMilliseconds);
    return n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
}

}  // namespace rkui

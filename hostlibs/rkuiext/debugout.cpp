// RkDebugOut and RkDebugOut2: format, hand the text to the capture function and
// write it as one line, time and thread in front, to the RKCOM_LOG sink.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace rkui {

namespace {

// Capture function. Calls are serialised so that removing it waits for a call
// in progress; a capture function that logs does not capture itself again.
std::mutex g_captureLock;
std::atomic<bool> g_captureSet{false};  // so that callers without a capture take no lock
RkDebugCaptureFn g_captureFn = nullptr;
void *g_captureCtx = nullptr;
thread_local bool t_inCapture = false;

// The common forms (%d, %lu, %x, %08lx...: no flags but a zero, a width at most) without
// printf; false for anything else.
bool appendPlainNumber(std::string &out, const std::string &fields, char conv, unsigned long long v,
                       bool isSigned)
{
    bool zero = !fields.empty() && fields[0] == '0';
    size_t width = 0;
    for (size_t i = zero ? 1 : 0; i < fields.size(); ++i) {
        if (fields[i] < '0' || fields[i] > '9' || width > 64)
            return false;
        width = width * 10 + static_cast<size_t>(fields[i] - '0');
    }
    if (width > 64)
        return false;
    bool negative = isSigned && static_cast<long long>(v) < 0;
    unsigned long long m = negative ? 0 - v : v;
    char digits[32];
    size_t n = 0;
    if (conv == 'd' || conv == 'i' || conv == 'u') {
        do {
            digits[n++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m);
    } else if (conv == 'x' || conv == 'X') {
        const char *hex = conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        do {
            digits[n++] = hex[m & 15];
            m >>= 4;
        } while (m);
    } else {
        return false;
    }
    size_t len = n + (negative ? 1 : 0);
    size_t pad = width > len ? width - len : 0;
    if (!zero)
        out.append(pad, ' ');
    if (negative)
        out += '-';
    if (zero)
        out.append(pad, '0');
    while (n)
        out += digits[--n];
    return true;
}

void appendNumber(std::string &out, const std::string &fields, char conv, unsigned long long v,
                  bool isSigned)
{
    // `fields`: flags, width and precision; the value is always passed as 64 bits.
    if (appendPlainNumber(out, fields, conv, v, isSigned))
        return;
    char f[64];
    std::snprintf(f, sizeof f, "%%%sll%c", fields.c_str(), conv);
    char buf[160];
    int n = isSigned ? std::snprintf(buf, sizeof buf, f, static_cast<long long>(v))
                     : std::snprintf(buf, sizeof buf, f, v);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    if (isSigned)
        std::snprintf(big.data(), big.size(), f, static_cast<long long>(v));
    else
        std::snprintf(big.data(), big.size(), f, v);
    out.append(big.data(), static_cast<size_t>(n));
}

template <class T>
void appendOther(std::string &out, const std::string &fields, const char *len, char conv, T v)
{
    char f[64];
    std::snprintf(f, sizeof f, "%%%s%s%c", fields.c_str(), len, conv);
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, f, v);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f, v);
    out.append(big.data(), static_cast<size_t>(n));
}

// Width and precision beyond this are not diagnostics but mistakes; keep lines sane.
constexpr int kMaxField = 4096;

}  // namespace

void FormatV(std::string &out, const char *fmt, va_list ap)
{
    if (!fmt) {
        out += "(null)";
        return;
    }
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string fields;
        for (; *p && std::strchr("-+ #0", *p); ++p)
            if (fields.find(*p) == std::string::npos)
                fields += *p;  // each flag once: the rebuilt format stays short
        // Width or precision, from the format or from a "*" argument. A negative
        // "*" width means left-justified; a negative "*" precision means none.
        auto field = [&](bool precision) {
            int v = 0;
            if (*p == '*') {
                ++p;
                v = va_arg(ap, int);
                if (v < 0 && precision) {
                    fields.pop_back();  // the '.'
                    return;
                }
            } else {
                while (*p >= '0' && *p <= '9') {
                    if (v <= kMaxField)
                        v = v * 10 + (*p - '0');
                    ++p;
                }
            }
            if (v < -kMaxField) v = -kMaxField;
            if (v > kMaxField) v = kMaxField;
            if (v || precision)
                fields += std::to_string(v);
        };
        field(false);
        if (*p == '.') {
            ++p;
            fields += '.';
            field(true);
        }
        // Length: 0 = int-sized (also "l": LONG and DWORD are 32 bits), 'h', 'H' (hh),
        // 'q' (64 bits: ll, I64, j), 'z' (pointer-sized: z, t, I), 'L' (long double).
        char len = 0;
        if (p[0] == 'h' && p[1] == 'h') { len = 'H'; p += 2; }
        else if (*p == 'h') { len = 'h'; ++p; }
        else if (p[0] == 'l' && p[1] == 'l') { len = 'q'; p += 2; }
        else if (*p == 'l') { len = 0; ++p; }
        else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { len = 'q'; p += 3; }
        else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { len = 0; p += 3; }
        else if (*p == 'I' || *p == 'z' || *p == 't') { len = 'z'; ++p; }
        else if (*p == 'j') { len = 'q'; ++p; }
        else if (*p == 'L') { len = 'L'; ++p; }

        char conv = *p;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            switch (len) {
            case 'H': v = static_cast<signed char>(va_arg(ap, int)); break;
            case 'h': v = static_cast<short>(va_arg(ap, int)); break;
            case 'q': v = va_arg(ap, long long); break;
            case 'z': v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            appendNumber(out, fields, 'd', static_cast<unsigned long long>(v), true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            switch (len) {
            case 'H': v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case 'h': v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case 'q': v = va_arg(ap, unsigned long long); break;
            case 'z': v = va_arg(ap, size_t); break;
            default: v = va_arg(ap, unsigned); break;
            }
            appendNumber(out, fields, conv, v, false);
            break;
        }
        case 'c':
            appendOther(out, fields, "", 'c', va_arg(ap, int));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            appendOther(out, fields, "", 's', s ? s : "(null)");
            break;
        }
        case 'p':
            appendOther(out, fields, "", 'p', va_arg(ap, void *));
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (len == 'L')
                appendOther(out, fields, "L", conv, va_arg(ap, long double));
            else
                appendOther(out, fields, "", conv, va_arg(ap, double));
            break;
        case 'n':
            // Never write through a pointer taken from a diagnostic format.
            (void)va_arg(ap, void *);
            break;
        default:
            // Unknown or cut-off conversion: show it as written, take no argument.
            if (!conv) {
                out.append(start);
                return;
            }
            out.append(start, static_cast<size_t>(p + 1 - start));
            break;
        }
        ++p;
    }
}

// Whether a line would reach anybody: most runs log nowhere, and formatting costs more
// than the call it describes.
bool Heard()
{
    return (!t_inCapture && g_captureSet.load(std::memory_order_acquire)) || SinkActive();
}

void Emit(int level, const char *text, size_t len)
{
    if (!t_inCapture && g_captureSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lk(g_captureLock);
        if (g_captureFn) {
            struct Guard {
                Guard() { t_inCapture = true; }
                ~Guard() { t_inCapture = false; }
            } guard;
            g_captureFn(g_captureCtx, level, text);
        }
    }
    if (!SinkActive())
        return;

    char stamp[32];
    size_t sl = TimeStamp(stamp, sizeof stamp);
    char head[96];
    int hl = level ? std::snprintf(head, sizeof head, "%.*s [%lu] (%d) ", static_cast<int>(sl),
                                   stamp, static_cast<unsigned long>(GetCurrentThreadId()), level)
                   : std::snprintf(head, sizeof head, "%.*s [%lu] ", static_cast<int>(sl), stamp,
                                   static_cast<unsigned long>(GetCurrentThreadId()));
    if (hl < 0)
        hl = 0;
    if (static_cast<size_t>(hl) >= sizeof head)
        hl = sizeof head - 1;
    // One line per call: the whole line goes out in one write so that lines of
    // different threads and processes never mix.
    std::string line;
    line.reserve(static_cast<size_t>(hl) + len + 1);
    line.append(head, static_cast<size_t>(hl));
    line.append(text, len);
    if (len == 0 || text[len - 1] != '\n')
        line += '\n';
    SinkWrite(line.data(), line.size());
}

}  // namespace rkui

namespace {

// Keeps GetLastError and errno of the caller across a diagnostic call.
struct KeepErrors {
    DWORD lastError = GetLastError();
    int savedErrno = errno;
    ~KeepErrors()
    {
        errno = savedErrno;
        SetLastError(lastError);
    }
};

}  // namespace

extern "C" RKUIEXT_API void __cdecl RkDebugOut(const char *fmt, ...)
{
    KeepErrors keep;
    if (!rkui::Heard())
        return;
    try {
        std::string text;
        va_list ap;
        va_start(ap, fmt);
        rkui::FormatV(text, fmt, ap);
        va_end(ap);
        rkui::Emit(0, text.c_str(), text.size());
    } catch (...) {
        // Out of memory: a diagnostic line is not worth failing the caller for.
    }
}

extern "C" RKUIEXT_API void __cdecl RkDebugOut2(int level, const char *text)
{
    KeepErrors keep;
    try {
        if (!text)
            text = "(null)";
        rkui::Emit(level, text, std::strlen(text));
    } catch (...) {
    }
}

extern "C" RKUIEXT_API void __cdecl RkDebugSetCapture(RkDebugCaptureFn fn, void *ctx)
{
    KeepErrors keep;
    std::lock_guard<std::mutex> lk(rkui::g_captureLock);
    rkui::g_captureFn = fn;
    rkui::g_captureCtx = fn ? ctx : nullptr;
    rkui::g_captureSet.store(fn != nullptr, std::memory_order_release);
}

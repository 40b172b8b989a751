// BuildCommDCBA: the device-control strings of the mode command.
//
// Points where Windows' own parser is not documented, decided here:
// - The old form may leave out trailing fields ("9600,n,8") and leave fields empty
//   ("9600,,8,1"), as the mode command allows; an empty field changes nothing.
// - Stop bits that the text leaves out are set when the text gives the data bits or the
//   rate 110: two at 110 baud (the rate given, else the DCB's), one otherwise. Explicit
//   stop bits always win, also at 110 baud.
// - fParity is not touched by a parity letter; the caller decides whether to check it.
// - A port prefix alone ("COM1:") carries no settings and is rejected, like an empty text.
// - In the new form "to=" is checked but sets nothing: time-outs are not part of a DCB.
// The text is parsed into a copy, so a rejected text leaves the caller's DCB as it was.

#include "internal.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>


namespace {

std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isSpace(s[a])) ++a;
    while (b > a && isSpace(s[b - 1])) --b;
    return s.substr(a, b - a);
}

bool parseBaud(const std::string &t, DWORD &baud) {
    if (t.empty() || t.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFull) return false;
    switch (v) {  // the mode command's two-digit rates
    case 11: v = 110; break;
    case 15: v = 150; break;
    case 30: v = 300; break;
    case 60: v = 600; break;
    case 12: v = 1200; break;
    case 24: v = 2400; break;
    case 48: v = 4800; break;
    case 96: v = 9600; break;
    case 19: v = 19200; break;
    default: break;
    }
    baud = DWORD(v);
    return true;
}

bool parseParity(const std::string &t, BYTE &parity) {
    if (t.size() != 1) return false;
    switch (std::tolower(static_cast<unsigned char>(t[0]))) {
    case 'n': parity = NOPARITY; return true;
    case 'e': parity = EVENPARITY; return true;
    case 'o': parity = ODDPARITY; return true;
    case 'm': parity = MARKPARITY; return true;
    case 's': parity = SPACEPARITY; return true;
    default: return false;
    }
}

bool parseData(const std::string &t, BYTE &size) {
    if (t.size() != 1 || t[0] < '5' || t[0] > '8') return false;
    size = BYTE(t[0] - '0');
    return true;
}

bool parseStop(const std::string &t, BYTE &stop) {
    if (t == "1") stop = ONESTOPBIT;
    else if (t == "1.5") stop = ONE5STOPBITS;
    else if (t == "2") stop = TWOSTOPBITS;
    else return false;
    return true;
}

bool parseOnOff(const std::string &t, bool &on) {
    std::string v = lower(t);
    if (v == "on") on = true;
    else if (v == "off") on = false;
    else return false;
    return true;
}

// What the text set, for the stop-bit default.
struct Given {
    bool baud = false, data = false, stop = false;
};

void defaultStopBits(DCB &d, const Given &g) {
    if (g.stop) return;
    if (g.data || (g.baud && d.BaudRate == 110))
        d.StopBits = d.BaudRate == 110 ? TWOSTOPBITS : ONESTOPBIT;
}

// "baud[,parity[,data[,stop[,x|p]]]]"
bool parseOldForm(const std::string &text, DCB &d) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        f.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                        : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (f.size() > 5) return false;
    Given g;
    if (!parseBaud(f[0], d.BaudRate)) return false;
    g.baud = true;
    if (f.size() > 1 && !f[1].empty() && !parseParity(f[1], d.Parity)) return false;
    if (f.size() > 2 && !f[2].empty()) {
        if (!parseData(f[2], d.ByteSize)) return false;
        g.data = true;
    }
    if (f.size() > 3 && !f[3].empty()) {
        if (!parseStop(f[3], d.StopBits)) return false;
        g.stop = true;
    }
    char flow = 0;
    if (f.size() > 4 && !f[4].empty()) {
        std::string t = lower(f[4]);
        if (t != "x" && t != "p") return false;
        flow = t[0];
    }
    defaultStopBits(d, g);

    // The old form always sets the flow-control members: none, XON/XOFF (x) or
    // hardware handshake (p).
    d.fInX = d.fOutX = flow == 'x';
    d.fOutxCtsFlow = d.fOutxDsrFlow = flow == 'p';
    d.fDtrControl = flow == 'p' ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    d.fRtsControl = flow == 'p' ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return true;
}

// "baud=b parity=p data=d stop=s to=on xon=on odsr=on octs=on dtr=hs rts=tg idsr=on"
bool parseNewForm(const std::string &text, DCB &d) {
    Given g;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        if (i >= text.size()) break;
        size_t e = i;
        while (e < text.size() && !isSpace(text[e])) ++e;
        std::string tok = text.substr(i, e - i);
        i = e;
        size_t eq = tok.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        std::string key = lower(tok.substr(0, eq)), val = tok.substr(eq + 1);
        std::string lv = lower(val);
        bool on = false;
        any = true;
        if (key == "baud") {
            if (!parseBaud(val, d.BaudRate)) return false;
            g.baud = true;
        } else if (key == "parity") {
            if (!parseParity(val, d.Parity)) return false;
        } else if (key == "data") {
            if (!parseData(val, d.ByteSize)) return false;
            g.data = true;
        } else if (key == "stop") {
            if (!parseStop(val, d.StopBits)) return false;
            g.stop = true;
        } else if (key == "to") {
            if (!parseOnOff(val, on)) return false;
        } else if (key == "xon") {
            if (!parseOnOff(val, on)) return false;
            d.fInX = d.fOutX = on;
        } else if (key == "odsr") {
            if (!parseOnOff(val, on)) return false;
            d.fOutxDsrFlow = on;
        } else if (key == "octs") {
            if (!parseOnOff(val, on)) return false;
            d.fOutxCtsFlow = on;
        } else if (key == "idsr") {
            if (!parseOnOff(val, on)) return false;
            d.fDsrSensitivity = on;
        } else if (key == "dtr") {
            if (lv == "hs") d.fDtrControl = DTR_CONTROL_HANDSHAKE;
            else if (parseOnOff(val, on)) d.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
            else return false;
        } else if (key == "rts") {
            if (lv == "hs") d.fRtsControl = RTS_CONTROL_HANDSHAKE;
            else if (lv == "tg") d.fRtsControl = RTS_CONTROL_TOGGLE;
            else if (parseOnOff(val, on)) d.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            else return false;
        } else {
            return false;
        }
    }
    if (!any) return false;
    defaultStopBits(d, g);
    return true;
}

bool parse(const char *def, DCB &d) {
    std::string text = trim(def);
    // Optional device prefix COM1..COM256, then ':' and/or blanks.
    if (text.size() >= 3 && lower(text.substr(0, 3)) == "com") {
        size_t i = 3;
        unsigned n = 0;
        size_t digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            n = n * 10 + unsigned(text[i] - '0');
            ++i;
            if (++digits > 3) return false;
        }
        if (digits == 0 || text[3] == '0' || n < 1 || n > 256) return false;
        if (i < text.size() && text[i] == ':') ++i;
        else if (i < text.size() && !isSpace(text[i])) return false;
        text = trim(text.substr(i));
    }
    if (text.empty()) return false;
    if (text.find('=') != std::string::npos) return parseNewForm(text, d);
    return parseOldForm(text, d);
}

}  // namespace

extern "C" RKP_API BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) {
    if (!lpDef || !lpDCB) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DCB work = *lpDCB;
    if (!parse(lpDef, work)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    work.DCBlength = sizeof(DCB);
    *lpDCB = work;
    return TRUE;
}

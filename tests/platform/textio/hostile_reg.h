// Generated .reg files that a careless parser chokes on: keys nested very deep, keys with
// very many values, hex lists continued over very many lines. Shared by the registry
// tests and the loading benchmark.
#pragma once

#include <cstdio>
#include <string>

namespace hostile_reg {

inline const char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";
inline const char kKeyLine[] = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";

// The key path "HKEY_LOCAL_MACHINE\k\k...\k" with `levels` levels below the root.
inline std::string deepPath(size_t levels) {
    std::string p = "HKEY_LOCAL_MACHINE";
    p.reserve(p.size() + 2 * levels);
    for (size_t i = 0; i < levels; ++i) p += "\\k";
    return p;
}

// One key `levels` deep holding the value "v"=dword:1; `tail` follows it.
inline std::string deepKey(size_t levels, const std::string &tail = "") {
    std::string s = kHeader;
    s += '[';
    s += deepPath(levels);
    s += "]\r\n\"v\"=dword:00000001\r\n";
    s += tail;
    return s;
}

// The library's key with `count` values "v0".."v<count-1>", v<i> = dword i.
inline std::string wideKey(size_t count) {
    std::string s = kHeader;
    s += kKeyLine;
    char line[64];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "\"v%zu\"=dword:%08zx\r\n", i, i & 0xFFFFFFFFu);
        s += line;
    }
    return s;
}

// Every second value of wideKey(count) removed again by "name"=- lines.
inline std::string wideKeyHalfRemoved(size_t count) {
    std::string s = wideKey(count);
    char line[64];
    for (size_t i = 0; i < count; i += 2) {
        std::snprintf(line, sizeof line, "\"V%zu\"=-\r\n", i);
        s += line;
    }
    return s;
}

// The value "Bin"=hex: of `lines` lines of 25 bytes each, continued as regedit writes
// them; byte j of the value is j % 251.
inline std::string longHex(size_t lines) {
    std::string s = kHeader;
    s += kKeyLine;
    s += "\"Bin\"=hex:";
    char b[4];
    size_t j = 0;
    for (size_t l = 0; l < lines; ++l) {
        if (l) s += "  ";
        for (int k = 0; k < 25; ++k, ++j) {
            std::snprintf(b, sizeof b, "%02x", unsigned(j % 251));
            s += b;
            if (k < 24 || l + 1 < lines) s += ',';
        }
        s += l + 1 < lines ? "\\\r\n" : "\r\n";
    }
    s += "\"After\"=dword:00000007\r\n";
    return s;
}

}  // namespace hostile_reg

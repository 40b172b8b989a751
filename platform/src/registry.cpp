// Read-only registry over a .reg file in the format regedit exports.
//
// The file is parsed once, on first use, into an immutable tree; RkpRegistryReload() drops
// it. A file that does not parse as a whole is reported once (per load) and yields an empty
// registry: applying half a file would hand out settings nobody wrote together.
//
// String data is kept in its ANSI (here UTF-8) form, the form the ...A calls return:
// hex(1)/hex(2)/hex(7) data of a version 5.00 file is UTF-16LE and converted on load.
// Names compare without regard to ASCII case; other characters compare exactly.

#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>


namespace {

std::string lower(const std::string &s) {
    std::string r = s;
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

bool equalNoCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

struct Value {
    std::string name;  // "" is the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-case name
    std::vector<Value> values;                            // in file order

    const Value *findValue(const std::string &name) const {
        for (const Value &v : values)
            if (equalNoCase(v.name, name)) return &v;
        return nullptr;
    }
};

constexpr ULONG_PTR kFirstRoot = 0x80000000u;
constexpr int kRootCount = 6;
const char *const kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                            "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                            "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG"};

struct Tree {
    Key roots[kRootCount];
};

// ---------------------------------------------------------------------------------------
// Parsing

struct ParseError {
    unsigned line;
    std::string what;
};

void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE to UTF-8. Strict (false on a broken pair) for the file text; lenient (U+FFFD)
// for value data, which is whatever the exporting program stored.
bool utf16leToUtf8(const BYTE *p, size_t n, std::string &out, bool strict) {
    size_t units = n / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = p[2 * i] | (uint32_t(p[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t l = p[2 * i + 2] | (uint32_t(p[2 * i + 3]) << 8);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict) return false;
            u = 0xFFFD;
        }
        appendUtf8(out, u);
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a])) ++a;
    while (b > a && isBlank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(const std::string &s, size_t pos, const char *word) {
    size_t n = std::strlen(word);
    return s.size() >= pos + n && equalNoCase(s.substr(pos, n), word);
}

class Parser {
public:
    Parser(std::vector<std::string> lines, Tree &tree) : lines_(std::move(lines)), tree_(tree) {}

    void run() {
        if (lines_.empty()) fail(1, "no header");
        std::string header = trim(lines_[0]);
        if (header == "Windows Registry Editor Version 5.00")
            unicode_ = true;
        else if (header == "REGEDIT4")
            unicode_ = false;
        else
            fail(1, "not a registry file (no header)");
        for (idx_ = 1; idx_ < lines_.size(); ++idx_) {
            std::string t = trim(lines_[idx_]);
            if (t.empty() || t[0] == ';') continue;
            if (t[0] == '[')
                section(t);
            else if (t[0] == '"' || t[0] == '@')
                value(t);
            else
                fail("unexpected text");
        }
    }

private:
    [[noreturn]] void fail(unsigned line, const std::string &what) { throw ParseError{line, what}; }
    [[noreturn]] void fail(const std::string &what) { fail(unsigned(idx_ + 1), what); }

    void section(const std::string &t) {
        size_t close = t.rfind(']');
        if (close == std::string::npos || close == 0) fail("key line without ']'");
        if (!trim(t.substr(close + 1)).empty()) fail("text after ']'");
        std::string path = t.substr(1, close - 1);
        bool remove = !path.empty() && path[0] == '-';
        if (remove) path.erase(0, 1);

        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= path.size()) {
            size_t bs = path.find('\\', start);
            if (bs == std::string::npos) bs = path.size();
            std::string part = path.substr(start, bs - start);
            if (!part.empty()) parts.push_back(part);
            start = bs + 1;
        }
        if (parts.empty()) fail("empty key name");
        int root = -1;
        for (int i = 0; i < kRootCount; ++i)
            if (equalNoCase(parts[0], kRootNames[i])) root = i;
        if (root < 0) fail("unknown root key \"" + parts[0] + "\"");

        Key *k = &tree_.roots[root];
        haveSection_ = true;
        if (remove) {
            if (parts.size() == 1) fail("a root key cannot be deleted");
            for (size_t i = 1; k && i + 1 < parts.size(); ++i) {
                auto it = k->subkeys.find(lower(parts[i]));
                k = it == k->subkeys.end() ? nullptr : it->second.get();
            }
            if (k) k->subkeys.erase(lower(parts.back()));
            current_ = nullptr;  // values under a deleted key go nowhere
            return;
        }
        for (size_t i = 1; i < parts.size(); ++i) {
            auto &slot = k->subkeys[lower(parts[i])];
            if (!slot) slot = std::make_unique<Key>();
            k = slot.get();
        }
        current_ = k;
    }

    // A quoted string starting at t[pos] == '"'; returns the index after the closing quote.
    size_t quoted(const std::string &t, size_t pos, std::string &out) {
        ++pos;
        while (pos < t.size()) {
            char c = t[pos];
            if (c == '"') return pos + 1;
            if (c == '\\') {
                if (pos + 1 >= t.size()) break;
                char e = t[pos + 1];
                if (e != '\\' && e != '"') fail(std::string("unknown escape \\") + e);
                out += e;
                pos += 2;
                continue;
            }
            out += c;
            ++pos;
        }
        fail("unterminated string");
    }

    void value(std::string t) {
        if (!haveSection_) fail("value outside a key");
        std::string name;
        size_t pos;
        if (t[0] == '@') {
            pos = 1;
        } else {
            pos = quoted(t, 0, name);
        }
        while (pos < t.size() && isBlank(t[pos])) ++pos;
        if (pos >= t.size() || t[pos] != '=') fail("'=' expected after the value name");
        ++pos;
        while (pos < t.size() && isBlank(t[pos])) ++pos;

        Value v;
        v.name = name;
        bool removal = false;
        if (pos < t.size() && t[pos] == '-' && trim(t.substr(pos + 1)).empty()) {
            removal = true;
        } else if (pos < t.size() && t[pos] == '"') {
            std::string text;
            size_t end = quoted(t, pos, text);
            if (!trim(t.substr(end)).empty()) fail("text after the string");
            v.type = REG_SZ;
            v.data.assign(text.begin(), text.end());
            v.data.push_back(0);
        } else if (startsWithNoCase(t, pos, "dword:")) {
            std::string digits = trim(t.substr(pos + 6));
            if (digits.empty() || digits.size() > 8) fail("dword needs 1 to 8 hex digits");
            DWORD d = 0;
            for (char c : digits) {
                int h = hexDigit(c);
                if (h < 0) fail("bad hex digit in dword");
                d = (d << 4) | DWORD(h);
            }
            v.type = REG_DWORD;
            for (int i = 0; i < 4; ++i) v.data.push_back(BYTE(d >> (8 * i)));
        } else if (startsWithNoCase(t, pos, "hex")) {
            hexValue(t, pos + 3, v);
        } else {
            fail("unknown value data");
        }

        if (!current_) return;  // under a deleted key
        auto &vals = current_->values;
        for (size_t i = 0; i < vals.size(); ++i) {
            if (!equalNoCase(vals[i].name, name)) continue;
            if (removal)
                vals.erase(vals.begin() + long(i));
            else
                vals[i] = std::move(v);
            return;
        }
        if (!removal) vals.push_back(std::move(v));
    }

    void hexValue(const std::string &t, size_t pos, Value &v) {
        DWORD type = REG_BINARY;
        if (pos < t.size() && t[pos] == '(') {
            size_t close = t.find(')', pos);
            if (close == std::string::npos || close == pos + 1 || close - pos - 1 > 8)
                fail("bad hex(type)");
            type = 0;
            for (size_t i = pos + 1; i < close; ++i) {
                int h = hexDigit(t[i]);
                if (h < 0) fail("bad hex(type)");
                type = (type << 4) | DWORD(h);
            }
            pos = close + 1;
        }
        if (pos >= t.size() || t[pos] != ':') fail("':' expected after hex");
        std::string list = trim(t.substr(pos + 1));
        // A trailing backslash continues the list on the next line.
        while (!list.empty() && list.back() == '\\') {
            list.pop_back();
            if (idx_ + 1 >= lines_.size()) fail("continuation at the end of the file");
            ++idx_;
            list = trim(list) + trim(lines_[idx_]);
        }
        std::vector<BYTE> bytes;
        size_t i = 0;
        std::string l = trim(list);
        while (i < l.size()) {
            while (i < l.size() && isBlank(l[i])) ++i;
            int digits = 0, b = 0;
            while (i < l.size() && hexDigit(l[i]) >= 0) {
                b = (b << 4) | hexDigit(l[i]);
                ++i;
                if (++digits > 2) fail("hex byte with more than two digits");
            }
            if (digits == 0) fail("hex byte expected");
            bytes.push_back(BYTE(b));
            while (i < l.size() && isBlank(l[i])) ++i;
            if (i < l.size()) {
                if (l[i] != ',') fail("',' expected between hex bytes");
                ++i;
                // a trailing comma (before a continuation that ended the list) is allowed
                size_t j = i;
                while (j < l.size() && isBlank(l[j])) ++j;
                if (j == l.size()) break;
            }
        }
        v.type = type;
        bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        if (text && unicode_) {
            std::string s;
            utf16leToUtf8(bytes.data(), bytes.size(), s, false);
            v.data.assign(s.begin(), s.end());
        } else {
            v.data = std::move(bytes);
        }
    }

    std::vector<std::string> lines_;
    Tree &tree_;
    size_t idx_ = 0;
    bool unicode_ = true;
    bool haveSection_ = false;
    Key *current_ = nullptr;
};

// File bytes to lines of UTF-8 text.
bool decodeFile(const std::string &raw, std::vector<std::string> &lines, std::string &why) {
    std::string text;
    if (raw.size() >= 2 && BYTE(raw[0]) == 0xFF && BYTE(raw[1]) == 0xFE) {
        if (raw.size() % 2) {
            why = "odd length for a UTF-16 file";
            return false;
        }
        if (!utf16leToUtf8(reinterpret_cast<const BYTE *>(raw.data()) + 2, raw.size() - 2, text,
                           true)) {
            why = "broken UTF-16 text";
            return false;
        }
    } else if (raw.size() >= 3 && BYTE(raw[0]) == 0xEF && BYTE(raw[1]) == 0xBB &&
               BYTE(raw[2]) == 0xBF) {
        text = raw.substr(3);
    } else {
        text = raw;
    }
    if (text.find('\0') != std::string::npos) {
        why = "NUL character in the text";
        return false;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return true;
}

void report(const std::string &path, const std::string &what) {
    std::string msg = "Registry file " + path + ": " + what + "; using an empty registry\n";
    OutputDebugStringA(msg.c_str());
}

std::shared_ptr<const Tree> loadTree() {
    const char *env = std::getenv("RKCOM_REGISTRY");
    std::string path = env && *env ? env : "/etc/rkcom/rkcom.reg";
    auto empty = std::make_shared<const Tree>();

    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR) return empty;  // no file: no settings
        report(path, std::string("cannot open (") + std::strerror(errno) + ")");
        return empty;
    }
    std::string raw;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
    bool readError = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (readError) {
        report(path, std::string("cannot read (") + std::strerror(err) + ")");
        return empty;
    }

    std::vector<std::string> lines;
    std::string why;
    if (!decodeFile(raw, lines, why)) {
        report(path, why);
        return empty;
    }
    auto tree = std::make_shared<Tree>();
    try {
        Parser(std::move(lines), *tree).run();
    } catch (const ParseError &e) {
        report(path, "line " + std::to_string(e.line) + ": " + e.what);
        return empty;
    }
    return tree;
}

// ---------------------------------------------------------------------------------------
// Handles

constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                 kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u,
                 kMaximumAllowed = 0x02000000u, kDelete = 0x00010000u, kWriteDac = 0x00040000u,
                 kWriteOwner = 0x00080000u;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete |
                                kWriteDac | kWriteOwner | kGenericWrite | kGenericAll;
constexpr REGSAM kQueryRights = KEY_QUERY_VALUE | kGenericRead | kGenericExecute | kMaximumAllowed;

struct OpenKey {
    std::shared_ptr<const Tree> tree;  // keeps the view the key was opened in alive
    const Key *key;
    bool canQuery;
};

struct State {
    std::mutex lock;
    std::shared_ptr<const Tree> tree;  // null until loaded
    std::unordered_map<ULONG_PTR, OpenKey> open;
    ULONG_PTR next = 0x1000;
};

State &state() {
    static State *s = new State;  // outlives every static destructor that may close keys
    return *s;
}

const std::shared_ptr<const Tree> &currentTree(State &s) {
    if (!s.tree) s.tree = loadTree();
    return s.tree;
}

// Resolves a handle with the state lock held; nullopt for an unknown handle.
std::optional<OpenKey> resolve(State &s, HKEY h) {
    ULONG_PTR v = ULONG_PTR(h);
    if (v >= kFirstRoot && v < kFirstRoot + kRootCount) {
        const auto &t = currentTree(s);
        return OpenKey{t, &t->roots[v - kFirstRoot], true};
    }
    auto it = s.open.find(v);
    if (it == s.open.end()) return std::nullopt;
    return it->second;
}

}  // namespace

extern "C" {

RKP_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                     PHKEY phkResult) {
    (void)ulOptions;
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto base = resolve(s, hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    const char *p = lpSubKey ? lpSubKey : "";
    if (*p == '\\') return ERROR_BAD_PATHNAME;

    const Key *k = base->key;
    while (*p) {
        const char *e = std::strchr(p, '\\');
        size_t len = e ? size_t(e - p) : std::strlen(p);
        if (len) {
            auto it = k->subkeys.find(lower(std::string(p, len)));
            if (it == k->subkeys.end()) return ERROR_FILE_NOT_FOUND;
            k = it->second.get();
        }
        p += len;
        if (*p == '\\') ++p;
    }
    if (samDesired & kWriteRights) return ERROR_ACCESS_DENIED;  // the view is read-only

    ULONG_PTR id = s.next;
    s.next += 4;
    s.open.emplace(id, OpenKey{base->tree, k, (samDesired & kQueryRights) != 0});
    *phkResult = HKEY(id);
    return ERROR_SUCCESS;
}

RKP_API LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey || !*lpSubKey) {
        // Windows hands back the same handle here.
        State &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        if (!resolve(s, hKey)) return ERROR_INVALID_HANDLE;
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    return RegOpenKeyExA(hKey, lpSubKey, 0, kMaximumAllowed, phkResult);
}

RKP_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                        LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto k = resolve(s, hKey);
    if (!k) return ERROR_INVALID_HANDLE;
    if (!k->canQuery) return ERROR_ACCESS_DENIED;
    const Value *v = k->key->findValue(lpValueName ? lpValueName : "");
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = v->type;
    DWORD size = DWORD(v->data.size());
    if (!lpcbData) return ERROR_SUCCESS;
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(lpData, v->data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

RKP_API LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                     LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                     LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto k = resolve(s, hKey);
    if (!k) return ERROR_INVALID_HANDLE;
    if (!k->canQuery) return ERROR_ACCESS_DENIED;
    if (dwIndex >= k->key->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value &v = k->key->values[dwIndex];
    if (v.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    std::memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = DWORD(v.name.size());
    if (lpType) *lpType = v.type;
    DWORD size = DWORD(v.data.size());
    if (!lpcbData) return ERROR_SUCCESS;
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(lpData, v.data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

RKP_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    ULONG_PTR v = ULONG_PTR(hKey);
    if (v >= kFirstRoot && v < kFirstRoot + kRootCount) return ERROR_SUCCESS;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.open.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

RKP_API void RkpRegistryReload(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.tree.reset();
}

}  // extern "C"

// Read-only registry over a .reg file in the format regedit exports.
//
// The file is parsed once, on first use, into an immutable tree; RkpRegistryReload() drops
// it. A line that does not parse is reported (file and line, on stderr and the debugger
// output, once per process) and left out, a key line with the values under it; the rest of
// the file is used. A COM port whose mapping was on a line left out gets no device rather
// than the default one, which may be another instrument. A file that is no text at all is
// reported and yields an empty registry.
//
// String data is kept in its ANSI (here UTF-8) form, the form the ...A calls return:
// hex(1)/hex(2)/hex(7) data of a version 5.00 file is UTF-16LE and converted on load.
// Names compare without regard to ASCII case; other characters compare exactly.

#include "internal.h"

#include <rkcom_regkey.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace {

// Bounds of what a file may hold. Windows' registry is at most 512 levels deep; a settings
// file far larger than any export of these settings is refused rather than loaded into
// memory whole.
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxFileBytes = 64u << 20;

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string r(s);
    for (char &c : r) c = lowerChar(c);
    return r;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    return true;
}

struct Value {
    std::string name;  // "" is the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool removed = false;  // while parsing: taken out by a later "name"=- line
};

// Hash of a name without regard to ASCII case (FNV-1a).
uint64_t nameHash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ BYTE(lowerChar(c))) * 1099511628211ull;
    return h;
}

// A key's values by name: open addressing over small (hash, position) slots in one array,
// so that a lookup touches one slot and, only when the hash matches, the value itself.
class NameIndex {
public:
    static constexpr size_t npos = size_t(-1);

    // Position in `values` of the value named `name` (hash h), or npos; `slot` is where
    // set() puts the name.
    size_t find(const std::vector<Value> &values, std::string_view name, uint64_t h,
                size_t *slot = nullptr) const {
        if (slots_.empty()) {
            if (slot) *slot = npos;
            return npos;
        }
        size_t mask = slots_.size() - 1;
        for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
            const Slot &sl = slots_[i];
            if (sl.pos == 0 || (sl.check == check(h) && equalNoCase(values[sl.pos - 1].name, name))) {
                if (slot) *slot = i;
                return sl.pos ? sl.pos - 1 : npos;
            }
        }
    }
    // Points the name of values[pos] at it: in `slot` from find(), which holds the name
    // already or is free. Values marked removed are left out when the index grows.
    // Called after values[pos] is in place.
    void set(const std::vector<Value> &values, size_t slot, uint64_t h, size_t pos) {
        if (slot != npos && slots_[slot].pos) {
            slots_[slot].pos = uint32_t(pos + 1);
            return;
        }
        if (2 * (used_ + 1) > slots_.size()) {
            rebuild(values, slots_.empty() ? 16 : 2 * slots_.size());  // takes values[pos] in
            return;
        }
        if (slot == npos) slot = freeSlot(h);
        slots_[slot] = Slot{check(h), uint32_t(pos + 1)};
        ++used_;
    }
    // Indexes the values not marked removed (names unique among them).
    void rebuild(const std::vector<Value> &values, size_t size = 16) {
        while (size < 2 * values.size()) size *= 2;
        slots_.assign(size, Slot{0, 0});
        used_ = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i].removed) continue;
            uint64_t h = nameHash(values[i].name);
            slots_[freeSlot(h)] = Slot{check(h), uint32_t(i + 1)};
            ++used_;
        }
    }

private:
    // Eight bytes a slot: the low bits of the hash pick it, the high half is compared
    // first. A file of at most 64 MiB holds far fewer than 2^32 values.
    struct Slot {
        uint32_t check;
        uint32_t pos;  // position + 1; 0 is a free slot
    };
    static uint32_t check(uint64_t h) { return uint32_t(h >> 32); }
    size_t freeSlot(uint64_t h) const {
        size_t mask = slots_.size() - 1, i = size_t(h) & mask;
        while (slots_[i].pos) i = (i + 1) & mask;
        return i;
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct Key {
    std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-case name
    std::vector<Value> values;                            // in file order
    NameIndex index;

    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    // Tears the subtree down without recursion: a deep tree must not exhaust the stack.
    ~Key() {
        std::vector<std::unique_ptr<Key>> pending;
        auto take = [&pending](Key &k) {
            for (auto &sub : k.subkeys) pending.push_back(std::move(sub.second));
            k.subkeys.clear();
        };
        take(*this);
        while (!pending.empty()) {
            std::unique_ptr<Key> k = std::move(pending.back());
            pending.pop_back();
            take(*k);
        }
    }

    const Value *findValue(std::string_view name) const {
        size_t i = index.find(values, name, nameHash(name));
        return i == NameIndex::npos || values[i].removed ? nullptr : &values[i];
    }

    // Sets, replaces or (data null) removes a value. A removed value is only marked:
    // erasing it here would move every later value for each removal.
    void put(std::string name, Value *v) {
        uint64_t h = nameHash(name);
        size_t slot;
        size_t i = index.find(values, name, h, &slot);
        bool live = i != NameIndex::npos && !values[i].removed;
        if (!v) {
            if (live) values[i].removed = true;
            return;
        }
        v->name = std::move(name);
        if (live) {
            values[i] = std::move(*v);
            return;
        }
        // New, or set again after a removal: it goes to the end.
        values.push_back(std::move(*v));
        index.set(values, slot, h, values.size() - 1);
    }

    // Drops the values that later lines removed, keeping file order.
    void compact() {
        size_t out = 0;
        for (size_t i = 0; i < values.size(); ++i)
            if (!values[i].removed) {
                if (out != i) values[out] = std::move(values[i]);
                ++out;
            }
        if (out == values.size()) return;
        values.resize(out);
        index.rebuild(values);
    }
};

constexpr ULONG_PTR kFirstRoot = 0x80000000u;
constexpr int kRootCount = 6;
const char *const kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                            "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                            "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG"};

struct Tree {
    Key roots[kRootCount];
    // COM ports named on lines that were left out: they get no device of their own.
    std::set<unsigned> lostPorts;

    void compact() {
        std::vector<Key *> pending;
        for (Key &r : roots) pending.push_back(&r);
        while (!pending.empty()) {
            Key *k = pending.back();
            pending.pop_back();
            k->compact();
            for (auto &sub : k->subkeys) pending.push_back(sub.second.get());
        }
    }
};

// ---------------------------------------------------------------------------------------
// Parsing

struct ParseError {
    unsigned line;
    std::string what;
};

unsigned comPortNumber(std::string_view name);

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

std::string_view trim(std::string_view s) {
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

bool startsWithNoCase(std::string_view s, size_t pos, std::string_view word) {
    return s.size() >= pos + word.size() && equalNoCase(s.substr(pos, word.size()), word);
}

// The bytes of a hex: list, fed piece by piece (a line, or the part of it after "hex:"),
// so that a list continued over many lines is read in one pass. Blanks around the pieces
// are not part of the list: the pieces read as if they were written on one line.
class HexList {
public:
    // nullptr when the piece is fine so far, else what is wrong.
    const char *feed(std::string_view piece) {
        for (char c : piece) {
            int h = hexDigit(c);
            switch (state_) {
            case kStart:
            case kAfterComma:
                if (isBlank(c)) break;
                if (h < 0) return "hex byte expected";
                byte_ = h;
                digits_ = 1;
                state_ = kDigits;
                break;
            case kDigits:
                if (h >= 0) {
                    if (++digits_ > 2) return "hex byte with more than two digits";
                    byte_ = (byte_ << 4) | h;
                    break;
                }
                bytes.push_back(BYTE(byte_));
                if (isBlank(c)) state_ = kAfterByte;
                else if (c == ',') state_ = kAfterComma;
                else return "',' expected between hex bytes";
                break;
            case kAfterByte:
                if (isBlank(c)) break;
                if (c != ',') return "',' expected between hex bytes";
                state_ = kAfterComma;
                break;
            }
        }
        return nullptr;
    }
    // At the end of the list; a trailing comma is allowed.
    void finish() {
        if (state_ == kDigits) bytes.push_back(BYTE(byte_));
        state_ = kStart;
    }

    std::vector<BYTE> bytes;

private:
    enum State { kStart, kDigits, kAfterByte, kAfterComma } state_ = kStart;
    int byte_ = 0, digits_ = 0;
};

// The file's text, line by line (LF or CRLF), without copying it.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    // The next line into `line`; false after the last one. Text that ends with a line
    // ending has an empty last line, as an editor shows it.
    bool next(std::string_view &line) {
        if (done_) return false;
        size_t nl = text_.find('\n', pos_);
        if (nl == std::string_view::npos) {
            nl = text_.size();
            done_ = true;
        }
        line = text_.substr(pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = nl + 1;
        ++number_;
        return true;
    }
    unsigned number() const { return number_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    bool done_ = false;
    unsigned number_ = 0;
};

constexpr std::string_view kHeaderV5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderV4 = "REGEDIT4";

// Every fault of the file, each with its line; the lines at fault are left out.
class Parser {
public:
    Parser(std::string_view text, Tree &tree, std::vector<ParseError> &faults)
        : lines_(text), tree_(tree), faults_(faults) {}

    void run() {
        std::string_view line;
        if (lines_.next(line)) {
            std::string_view t = trim(line);
            if (t == kHeaderV5) {
                unicode_ = true;
            } else if (t == kHeaderV4) {
                unicode_ = false;
            } else {
                faults_.push_back({1, "no header line (\"" + std::string(kHeaderV5) + "\" or \"" +
                                          std::string(kHeaderV4) + "\"); read as a version 5.00 file"});
                headerMissing_ = true;
                // The first line may well be a key or a value; other text is the header's fault.
                if (!t.empty() && (t[0] == '[' || t[0] == '"' || t[0] == '@')) take(line);
            }
        }
        while (next(line)) take(line);
        tree_.compact();
    }

private:
    [[noreturn]] void fail(unsigned line, const std::string &what) { throw ParseError{line, what}; }
    [[noreturn]] void fail(const std::string &what) { fail(lines_.number(), what); }

    bool next(std::string_view &line) {
        if (!lines_.next(line)) return false;
        std::string_view t = trim(line);
        continued_ = !t.empty() && t.back() == '\\';
        return true;
    }

    // One line (and the lines that continue it); a line at fault is recorded and left out.
    void take(std::string_view line) {
        std::string_view t = trim(line);
        if (t.empty() || t[0] == ';') return;
        try {
            if (t[0] == '[')
                section(t);
            else if (t[0] == '"' || t[0] == '@')
                value(t);
            else if ((t == kHeaderV5 || t == kHeaderV4) && headerMissing_)
                unicode_ = t == kHeaderV5;  // the header that was missing at the start
            else if (t == kHeaderV5 || t == kHeaderV4)
                fail("header line not at the start of the file");
            else
                fail("unexpected text");
        } catch (const ParseError &e) {
            std::string what = e.what;
            if (t[0] == '[') {
                // The values under a key left out go nowhere, not into the key before it.
                current_ = nullptr;
                haveSection_ = true;
                rejectedKey_ = true;
                portsKey_ = lower(t).find("\\ports]") != std::string::npos;
                what += "; the key and its values are left out";
            } else {
                what += "; the line is left out";
                std::string name;
                if (t[0] == '"') name = std::string(t.substr(1, t.find('"', 1) - 1));
                lostPort(name, what);
            }
            faults_.push_back({e.line, what});
            // The rest of a continued hex list is part of the line left out.
            std::string_view more;
            while (continued_ && next(more)) {
            }
        }
    }

    // A value of the Ports key that is left out (or under that key left out) maps no port.
    void lostPort(const std::string &name, std::string &what) {
        if (!portsKey_) return;
        if (unsigned n = comPortNumber(name)) {
            tree_.lostPorts.insert(n);
            what += "; COM" + std::to_string(n) + " gets no device";
        }
    }

    void section(std::string_view t) {
        rejectedKey_ = false;
        portsKey_ = false;
        size_t close = t.rfind(']');
        if (close == std::string_view::npos || close == 0) fail("key line without ']'");
        if (!trim(t.substr(close + 1)).empty()) fail("text after ']'");
        std::string_view path = t.substr(1, close - 1);
        bool remove = !path.empty() && path[0] == '-';
        if (remove) path.remove_prefix(1);

        std::vector<std::string_view> parts;
        size_t start = 0;
        while (start <= path.size()) {
            size_t bs = path.find('\\', start);
            if (bs == std::string_view::npos) bs = path.size();
            if (bs > start) {
                if (parts.size() > kMaxDepth) fail("key nested deeper than 512 levels");
                parts.push_back(path.substr(start, bs - start));
            }
            start = bs + 1;
        }
        if (parts.empty()) fail("empty key name");
        int root = -1;
        for (int i = 0; i < kRootCount; ++i)
            if (equalNoCase(parts[0], kRootNames[i])) root = i;
        if (root < 0) fail("unknown root key \"" + std::string(parts[0]) + "\"");

        Key *k = &tree_.roots[root];
        haveSection_ = true;
        if (root == int(ULONG_PTR(HKEY_LOCAL_MACHINE) - kFirstRoot) && parts.size() == 6 && !remove) {
            std::string joined;
            for (size_t i = 1; i < parts.size(); ++i) joined += (i > 1 ? "\\" : "") + lower(parts[i]);
            portsKey_ = joined == lower(RKCOM_REG_KEY "\\Ports");
        }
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
    size_t quoted(std::string_view t, size_t pos, std::string &out) {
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

    void value(std::string_view t) {
        if (!haveSection_) fail("value outside a key");
        std::string name;
        size_t pos;
        if (t[0] == '@') {
            pos = 1;
        } else {
            pos = quoted(t, 0, name);
        }
        if (rejectedKey_) {
            // Under a key left out: reported with the key; a port named here is lost too.
            std::string ignored;
            lostPort(name, ignored);
            return;
        }
        while (pos < t.size() && isBlank(t[pos])) ++pos;
        if (pos >= t.size() || t[pos] != '=') fail("'=' expected after the value name");
        ++pos;
        while (pos < t.size() && isBlank(t[pos])) ++pos;

        Value v;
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
            std::string_view digits = trim(t.substr(pos + 6));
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
        current_->put(std::move(name), removal ? nullptr : &v);
    }

    void hexValue(std::string_view t, size_t pos, Value &v) {
        DWORD type = REG_BINARY;
        if (pos < t.size() && t[pos] == '(') {
            size_t close = t.find(')', pos);
            if (close == std::string_view::npos || close == pos + 1 || close - pos - 1 > 8)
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
        HexList list;
        std::string_view piece = trim(t.substr(pos + 1));
        // A trailing backslash continues the list on the next line.
        while (!piece.empty() && piece.back() == '\\') {
            piece.remove_suffix(1);
            if (const char *why = list.feed(trim(piece))) fail(why);
            std::string_view line;
            if (!next(line)) fail("continuation at the end of the file");
            piece = trim(line);
        }
        if (const char *why = list.feed(piece)) fail(why);
        list.finish();
        v.type = type;
        bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        if (text && unicode_) {
            std::string s;
            utf16leToUtf8(list.bytes.data(), list.bytes.size(), s, false);
            v.data.assign(s.begin(), s.end());
        } else {
            v.data = std::move(list.bytes);
        }
    }

    Lines lines_;
    Tree &tree_;
    std::vector<ParseError> &faults_;
    bool unicode_ = true;
    bool haveSection_ = false;
    bool headerMissing_ = false;
    bool continued_ = false;    // the last line read ends with a backslash
    bool rejectedKey_ = false;  // the last key line was left out
    bool portsKey_ = false;     // the last key line is (or looks like) the Ports key
    Key *current_ = nullptr;
};

// File bytes to UTF-8 text; `raw` may be reused for it. False, with the reason, for bytes
// that are no text.
bool decodeFile(std::string &raw, std::string_view &text, std::string &converted,
                std::string &why) {
    if (raw.size() >= 2 && BYTE(raw[0]) == 0xFF && BYTE(raw[1]) == 0xFE) {
        if (raw.size() % 2) {
            why = "odd length for a UTF-16 file";
            return false;
        }
        if (!utf16leToUtf8(reinterpret_cast<const BYTE *>(raw.data()) + 2, raw.size() - 2,
                           converted, true)) {
            why = "broken UTF-16 text";
            return false;
        }
        std::string().swap(raw);
        text = converted;
    } else if (raw.size() >= 3 && BYTE(raw[0]) == 0xEF && BYTE(raw[1]) == 0xBB &&
               BYTE(raw[2]) == 0xBF) {
        text = std::string_view(raw).substr(3);
    } else {
        text = raw;
    }
    if (text.find('\0') != std::string_view::npos) {
        why = "NUL character in the text";
        return false;
    }
    return true;
}

// A fault of the file goes to stderr (a user starting a program sees it) and to the debugger
// output, once per process however often the file is loaded.
void report(const std::string &msg) {
    // A process that loads file after broken file (a fuzzer) is told of the first ones only.
    constexpr size_t kMaxReports = 1000;
    static std::mutex lock;
    static std::set<std::string> *told = new std::set<std::string>;
    std::string text = msg;
    {
        std::lock_guard<std::mutex> g(lock);
        if (told->size() > kMaxReports || !told->insert(msg).second) return;
        if (told->size() > kMaxReports) text = "registry file: more faults than reported; no more are\n";
    }
    std::fputs(text.c_str(), stderr);
    OutputDebugStringA(text.c_str());
}

void report(const std::string &path, const std::string &what) {
    report("registry file " + path + ": " + what + "; using an empty registry\n");
}

void report(const std::string &path, unsigned line, const std::string &what) {
    report("registry file " + path + ":" + std::to_string(line) + ": " + what + "\n");
}

std::shared_ptr<Tree> loadTree() {
    const char *env = std::getenv("RKCOM_REGISTRY");
    std::string path = env && *env ? env : "/etc/rkcom/rkcom.reg";
    auto empty = std::make_shared<Tree>();

    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // No file at the usual place: no settings. A file named on purpose is missed.
        if ((errno == ENOENT || errno == ENOTDIR) && !(env && *env)) return empty;
        report(path, std::string("cannot open (") + std::strerror(errno) + ")");
        return empty;
    }
    std::string raw;
    char buf[8192];
    size_t n;
    bool tooLarge = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (raw.size() + n > kMaxFileBytes) {
            tooLarge = true;
            break;
        }
        raw.append(buf, n);
    }
    bool readError = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (readError) {
        report(path, std::string("cannot read (") + std::strerror(err) + ")");
        return empty;
    }
    if (tooLarge) {
        report(path, "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        return empty;
    }

    std::string_view text;
    std::string converted, why;
    if (!decodeFile(raw, text, converted, why)) {
        report(path, why);
        return empty;
    }
    // An empty file holds nothing, and nothing of it is lost.
    if (trim(text).find_first_not_of("\r\n") == std::string_view::npos) return empty;
    auto tree = std::make_shared<Tree>();
    std::vector<ParseError> faults;
    Parser(text, *tree, faults).run();
    for (const ParseError &e : faults) report(path, e.line, e.what);
    return tree;
}

// ---------------------------------------------------------------------------------------
// COM port names given without a file: RKCOM_PORTS and RkpSetComDevice. They stand as
// values of the Ports key, so every reader of the mapping sees the same names.

// "COMn" (any case, also "\\.\COMn" and "COMn:") -> n in 1..256, else 0.
unsigned comPortNumber(std::string_view name) {
    if (name.size() >= 4 && name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    if (name.size() < 4 || !equalNoCase(name.substr(0, 3), "COM") || name[3] == '0') return 0;
    unsigned n = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + unsigned(c - '0');
        if (n > 256) return 0;
    }
    return n;
}

// RKCOM_PORTS="COM3=/dev/ttyUSB0;COM4=/dev/ttyS1": the target is taken as written; an entry
// that names no COM port or no target is reported and left out.
std::map<unsigned, std::string> portsFromEnvironment() {
    std::map<unsigned, std::string> out;
    const char *env = std::getenv("RKCOM_PORTS");
    if (!env) return out;
    std::string_view all(env);
    while (!all.empty()) {
        size_t semi = all.find(';');
        std::string_view entry = all.substr(0, semi);
        all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
        if (trim(entry).empty()) continue;
        size_t eq = entry.find('=');
        unsigned n = eq == std::string_view::npos ? 0 : comPortNumber(trim(entry.substr(0, eq)));
        if (!n || eq + 1 == entry.size()) {
            std::fprintf(stderr, "RKCOM_PORTS: \"%.*s\" is not COMn=DEVICE; left out\n",
                         int(entry.size()), entry.data());
            continue;
        }
        out[n] = std::string(entry.substr(eq + 1));
    }
    return out;
}

void putPortNames(Tree &tree, const std::map<unsigned, std::string> &names) {
    if (names.empty()) return;
    Key *k = &tree.roots[ULONG_PTR(HKEY_LOCAL_MACHINE) - kFirstRoot];
    std::string_view path = RKCOM_REG_KEY "\\Ports";
    while (!path.empty()) {
        size_t bs = path.find('\\');
        auto &slot = k->subkeys[lower(path.substr(0, bs))];
        if (!slot) slot = std::make_unique<Key>();
        k = slot.get();
        path = bs == std::string_view::npos ? std::string_view() : path.substr(bs + 1);
    }
    for (auto &[n, target] : names) {
        Value v;
        v.type = REG_SZ;
        v.data.assign(target.begin(), target.end());
        v.data.push_back(0);
        k->put("COM" + std::to_string(n), &v);
    }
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
    std::map<unsigned, std::string> comDevices;  // RkpSetComDevice's names
    std::unordered_map<ULONG_PTR, OpenKey> open;
    ULONG_PTR next = 0x1000;
};

State &state() {
    static State *s = new State;  // outlives every static destructor that may close keys
    return *s;
}

const std::shared_ptr<const Tree> &currentTree(State &s) {
    if (!s.tree) {
        std::shared_ptr<Tree> t = loadTree();
        putPortNames(*t, portsFromEnvironment());
        putPortNames(*t, s.comDevices);  // the host's own names count over the environment's
        s.tree = std::move(t);
    }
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

bool rkp::registryPortLost(unsigned n) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return currentTree(s)->lostPorts.count(n) != 0;
}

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

RKP_API BOOL RkpSetComDevice(const char *comName, const char *device) {
    unsigned n = comName ? comPortNumber(comName) : 0;
    if (!n || (device && !*device)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (device) s.comDevices[n] = device;
    else s.comDevices.erase(n);
    s.tree.reset();
    return TRUE;
}

RKP_API void RkpRegistryReload(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.tree.reset();
}

}  // extern "C"

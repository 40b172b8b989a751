// The read-only registry view over .reg files.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/pty.h"
#include "testutil.h"

namespace {

// Writes .reg text to temporary files and checks what comes back through the Windows registry
// calls, for good input as well as for broken lines, unreadable files and wrong arguments. A test
// stores a file, names it in RKCOM_REGISTRY and reloads; faults are then reported during the first
// registry access after that, not during the reload itself. The reports arrive through a hook that
// appends to one list shared by the whole process. That list, the hook, the environment variable
// and the loaded registry all outlive a single test, so the fixture resets them around each one. A
// derived fixture adds a fixed set of values and an open key for the tests of buffers, handles and
// access rights.
const char kV5[] = "Windows Registry Editor Version 5.00\r\n\r\n";
const char kV4[] = "REGEDIT4\r\n\r\n";
// Relative to the root, with neither brackets nor root name, as RegOpenKeyExA takes it. The
// section headers in the test files spell out the same path, so a change here has to be made there
// too.
const char kKey[] = "Software\\Quendal\\pelmira\\rkcom";

// UTF-8 to UTF-16LE bytes (for the hex(2)/hex(7) data and for files saved as UTF-16).
std::string utf16le(const std::string &s) {
    // The lead byte alone decides the length of a sequence and the bytes after it are taken
    // unchecked, so the input must be well-formed UTF-8. C3 BC gives (0x03 << 6) | 0x3C = 0xFC,
    // written as FC 00.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += len;
        // Low byte first, which makes the result little-endian whatever the host is.
        auto unit = [&](uint32_t u) {
            out += char(u & 0xFF);
            out += char(u >> 8);
        };
        // Code points above the 16-bit range need a surrogate pair. For U+1D11E the rest is
        // 0xD11E: its upper bits, 0x34, give D834 and its lower ten bits, 0x11E, give DD1E, so the
        // bytes are 34 D8 1E DD.
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// "hex:" list text of some bytes.
std::string hexList(const std::string &bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended: FF has to
        // print as "ff", not as "ffffffff", which would be cut off by the four-byte buffer.
        std::snprintf(buf, sizeof buf, "%02x", unsigned(static_cast<unsigned char>(bytes[i])));
        if (i) out += ',';
        out += buf;
    }
    return out;
}

// Takes an explicit length because registry data may hold zero bytes, at which a plain C string
// would end.
std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// What the registry reports through OutputDebugStringA.
std::vector<std::string> &debugLines() {
    // A function-local static, since the hook is a plain function without a context argument and
    // needs a place it can reach. Returning a reference lets the tests clear the same list that
    // the hook fills.
    static std::vector<std::string> lines;
    return lines;
}
void captureDebug(const char *text) { debugLines().push_back(text); }

class Registry : public ::testing::Test {
protected:
    // The list is emptied before the hook goes in, so a count taken later covers this test only,
    // even when the test does not clear the list itself.
    void SetUp() override {
        debugLines().clear();
        RkpSetDebugOutputHook(captureDebug);
    }
    // The variable has to go before the reload; otherwise the next access would load this test's
    // file again and its content would leak into the following test.
    void TearDown() override {
        RkpSetDebugOutputHook(nullptr);
        unsetenv("RKCOM_REGISTRY");
        RkpRegistryReload();
    }
    // Points the registry at a file with this content.
    void use(const std::string &content, const std::string &name = "rkcom.reg") {
        // setenv copies the text, so the temporary path string may die at the end of the
        // statement. The reload must follow, because a file already loaded is cached and neither a
        // new path nor new content would be noticed.
        setenv("RKCOM_REGISTRY", dir.write(name, content).c_str(), 1);
        RkpRegistryReload();
    }

    // The data stays empty unless the query succeeded. A test may therefore compare only the data
    // with a non-empty expectation and still catch a failure; where empty data is expected, the
    // status must be checked as well.
    struct Read {
        LSTATUS status;
        DWORD type;
        std::string data;
    };
    // Opens, queries and closes in one go, so no handle is left behind. The status comes from
    // whichever step failed first: a missing key and a missing value both give
    // ERROR_FILE_NOT_FOUND, and a test that has to tell them apart calls RegOpenKeyExA itself.
    static Read read(HKEY root, const char *key, const char *value) {
        HKEY hk = nullptr;
        // The odd type value is a marker that stays in place when the open fails, so a type that
        // was never filled in is not mistaken for a real one.
        Read r{RegOpenKeyExA(root, key, 0, KEY_READ, &hk), 0xDEADu, {}};
        if (r.status != ERROR_SUCCESS) return r;
        // A value of more than 512 bytes would come back as ERROR_MORE_DATA with empty data; test
        // values have to stay below that.
        BYTE buf[512];
        DWORD cb = sizeof buf;
        r.status = RegQueryValueExA(hk, value, nullptr, &r.type, buf, &cb);
        if (r.status == ERROR_SUCCESS) r.data = bytes(buf, cb);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a result.
        EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
        return r;
    }

    TempDir dir;
};

// One file and one lookup in it. The texts are std::string and not C strings because UTF-16 files
// and binary data contain zero bytes. Type and data are compared only when success is expected, so
// rows that expect a failure just carry 0 and an empty string.
struct ValueCase {
    const char *title;
    std::string file;
    const char *key;    // under HKEY_LOCAL_MACHINE
    const char *value;  // nullptr: the default value
    LSTATUS status;
    DWORD type;
    std::string data;
};

// Copies the number in host byte order. The rows compare it with data written byte by byte, such
// as hex(4):1e,00,00,00 against dw(0x1E), which matches on a little-endian host.
std::string dw(uint32_t v) { return bytes(&v, 4); }
// The terminator is part of the stored data and of its size: sz("def") is four bytes long, and an
// empty string is one byte, not none.
std::string sz(const std::string &s) { return s + std::string(1, '\0'); }

// Each row is a complete file, so the rows do not depend on each other or on their order. Within a
// file the order does matter, as lines are applied from top to bottom: in the row that deletes a
// key and then writes it anew, Prio goes with the old key, and the new section brings back only
// Other, so Prio is not found. Text is expected as UTF-8 whatever the encoding of the file, hence
// the same expected bytes for the UTF-8 and UTF-16 rows.
std::vector<ValueCase> valueCases() {
    const std::string sec = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";
    const std::string expand16 = hexList(utf16le(sz("%TEMP%\\x")));
    // The length is given because the literal contains zeros: "ab", NUL, "c", NUL and the NUL that
    // ends the list make 6 characters, hence 12 bytes in UTF-16. The row using it expects the 6
    // single-byte characters back.
    const std::string multi16 = hexList(utf16le(std::string("ab\0c\0\0", 6)));
    std::vector<ValueCase> v = {
        {"dword in a 5.00 file", kV5 + sec + "\"Prio\"=dword:00000002\r\n", kKey, "Prio",
         ERROR_SUCCESS, REG_DWORD, dw(2)},
        {"dword in a REGEDIT4 file", kV4 + sec + "\"Prio\"=dword:fffffffe\r\n", kKey, "Prio",
         ERROR_SUCCESS, REG_DWORD, dw(0xFFFFFFFEu)},
        {"short dword, upper-case hex", kV5 + sec + "\"dwto0\"=DWORD:1E\r\n", kKey, "dwto0",
         ERROR_SUCCESS, REG_DWORD, dw(0x1E)},
        {"string with escapes", kV5 + sec + "\"Dev\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n", kKey, "Dev",
         ERROR_SUCCESS, REG_SZ, sz("C:\\dir\\\"q\"")},
        {"empty string", kV5 + sec + "\"E\"=\"\"\r\n", kKey, "E", ERROR_SUCCESS, REG_SZ, sz("")},
        {"string with '=' and ';'", kV5 + sec + "\"a=b\"=\"x;y=z\"\r\n", kKey, "a=b",
         ERROR_SUCCESS, REG_SZ, sz("x;y=z")},
        {"default value", kV5 + sec + "@=\"def\"\r\n", kKey, nullptr, ERROR_SUCCESS, REG_SZ,
         sz("def")},
        {"default value by empty name", kV5 + sec + "@=\"def\"\r\n", kKey, "", ERROR_SUCCESS,
         REG_SZ, sz("def")},
        {"binary", kV5 + sec + "\"Bin\"=hex:01,ff,00,7A\r\n", kKey, "Bin", ERROR_SUCCESS,
         REG_BINARY, std::string("\x01\xff\x00\x7a", 4)},
        {"empty binary", kV5 + sec + "\"Bin\"=hex:\r\n", kKey, "Bin", ERROR_SUCCESS, REG_BINARY,
         ""},
        {"expand string, UTF-16 in 5.00", kV5 + sec + "\"X\"=hex(2):" + expand16 + "\r\n", kKey,
         "X", ERROR_SUCCESS, REG_EXPAND_SZ, sz("%TEMP%\\x")},
        {"expand string, ANSI in REGEDIT4",
         kV4 + sec + "\"X\"=hex(2):" + hexList(sz("%TEMP%")) + "\r\n", kKey, "X", ERROR_SUCCESS,
         REG_EXPAND_SZ, sz("%TEMP%")},
        {"multi string", kV5 + sec + "\"M\"=hex(7):" + multi16 + "\r\n", kKey, "M", ERROR_SUCCESS,
         REG_MULTI_SZ, std::string("ab\0c\0\0", 6)},
        {"qword", kV5 + sec + "\"Q\"=hex(b):08,07,06,05,04,03,02,01\r\n", kKey, "Q",
         ERROR_SUCCESS, REG_QWORD, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        {"dword written as hex(4)", kV5 + sec + "\"D\"=hex(4):1e,00,00,00\r\n", kKey, "D",
         ERROR_SUCCESS, REG_DWORD, dw(0x1E)},
        {"continuation lines",
         kV5 + sec + "\"Bin\"=hex:01,02,\\\r\n  03,04,\\\r\n  05\r\n\"After\"=dword:00000001\r\n",
         kKey, "Bin", ERROR_SUCCESS, REG_BINARY, std::string("\x01\x02\x03\x04\x05", 5)},
        {"value after continuation lines",
         kV5 + sec + "\"Bin\"=hex:01,02,\\\r\n  03\r\n\"After\"=dword:00000007\r\n", kKey, "After",
         ERROR_SUCCESS, REG_DWORD, dw(7)},
        {"comments, blank lines, LF endings",
         "Windows Registry Editor Version 5.00\n\n; a comment\n[HKEY_LOCAL_MACHINE\\Software\\"
         "Quendal\\pelmira\\rkcom]\n  ; indented comment\n\n\"Prio\"=dword:00000001\n",
         kKey, "Prio", ERROR_SUCCESS, REG_DWORD, dw(1)},
        {"no line ending at the end", kV5 + sec + "\"Prio\"=dword:00000003", kKey, "Prio",
         ERROR_SUCCESS, REG_DWORD, dw(3)},
        {"key name in another case",
         kV5 + std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\quendal\\PELMIRA\\RkCom]\r\n\"Prio\"="
                           "dword:00000001\r\n"),
         kKey, "Prio", ERROR_SUCCESS, REG_DWORD, dw(1)},
        {"value name in another case", kV5 + sec + "\"PrIo\"=dword:00000001\r\n", kKey, "PRIO",
         ERROR_SUCCESS, REG_DWORD, dw(1)},
        {"root name in another case",
         kV5 + std::string("[hkey_local_machine\\Software\\Quendal\\pelmira\\rkcom]\r\n\"Prio\"="
                           "dword:00000001\r\n"),
         kKey, "Prio", ERROR_SUCCESS, REG_DWORD, dw(1)},
        {"later definition wins",
         kV5 + sec + "\"Prio\"=dword:00000001\r\n" + sec + "\"Prio\"=\"two\"\r\n", kKey, "Prio",
         ERROR_SUCCESS, REG_SZ, sz("two")},
        {"value removal", kV5 + sec + "\"Prio\"=dword:00000001\r\n\"Prio\"=-\r\n", kKey, "Prio",
         ERROR_FILE_NOT_FOUND, 0, ""},
        {"value set again after removal",
         kV5 + sec + "\"Prio\"=dword:00000001\r\n\"Prio\"=-\r\n\"Prio\"=dword:00000005\r\n", kKey,
         "Prio", ERROR_SUCCESS, REG_DWORD, dw(5)},
        {"key deletion removes the subtree",
         kV5 + sec + "\"Prio\"=dword:00000001\r\n[-HKEY_LOCAL_MACHINE\\Software\\Quendal]\r\n",
         kKey, "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"key deletion then new key",
         kV5 + sec + "\"Prio\"=dword:00000001\r\n[-HKEY_LOCAL_MACHINE\\Software\\Quendal]\r\n" +
             sec + "\"Other\"=dword:00000001\r\n",
         kKey, "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"key deletion in another case",
         kV5 + sec + "\"Prio\"=dword:00000001\r\n[-hkey_local_machine\\SOFTWARE\\quendal\\PELMIRA]\r\n",
         kKey, "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"values under a deleted key are dropped",
         kV5 + std::string("[-HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"Prio\"="
                           "dword:00000001\r\n"),
         kKey, "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"deleting a key that never existed", kV5 + std::string("[-HKEY_LOCAL_MACHINE\\No\\Such]\r\n") +
                                                  sec + "\"Prio\"=dword:00000009\r\n",
         kKey, "Prio", ERROR_SUCCESS, REG_DWORD, dw(9)},
        {"missing value", kV5 + sec + "\"Prio\"=dword:00000001\r\n", kKey, "dwto3",
         ERROR_FILE_NOT_FOUND, 0, ""},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + std::string(kV5) + sec + "\"S\"=\"Gr\xC3\xBC\xC3\x9F" "e\"\r\n",
         kKey, "S", ERROR_SUCCESS, REG_SZ, sz("Gr\xC3\xBC\xC3\x9F" "e")},
        {"UTF-16LE file with BOM",
         "\xFF\xFE" + utf16le(kV5 + sec + "\"S\"=\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E\"\r\n"
                                          "\"Prio\"=dword:00000002\r\n"),
         kKey, "S", ERROR_SUCCESS, REG_SZ, sz("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E")},
        {"UTF-16LE file, dword", "\xFF\xFE" + utf16le(kV5 + sec + "\"Prio\"=dword:00000002\r\n"),
         kKey, "Prio", ERROR_SUCCESS, REG_DWORD, dw(2)},
        {"key with an intermediate section",
         kV5 + std::string("[HKEY_LOCAL_MACHINE\\Software]\r\n[HKEY_LOCAL_MACHINE\\Software\\Quendal\\"
                           "pelmira\\rkcom\\Ports]\r\n\"COM1\"=\"/dev/ttyUSB0\"\r\n"),
         "Software\\Quendal\\pelmira\\rkcom\\Ports", "COM1", ERROR_SUCCESS, REG_SZ,
         sz("/dev/ttyUSB0")},
        {"implicit parent keys exist",
         kV5 + std::string("[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n"),
         kKey, "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"key missing", kV5 + std::string("[HKEY_LOCAL_MACHINE\\Software\\Quendal]\r\n"), kKey,
         "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"other root does not count",
         kV5 + std::string("[HKEY_CURRENT_USER\\Software\\Quendal\\pelmira\\rkcom]\r\n\"Prio\"="
                           "dword:00000001\r\n"),
         kKey, "Prio", ERROR_FILE_NOT_FOUND, 0, ""},
        {"blanks around '='", kV5 + sec + "\"Prio\" = dword:00000004\r\n", kKey, "Prio",
         ERROR_SUCCESS, REG_DWORD, dw(4)},
    };
    return v;
}

TEST_F(Registry, ValueTable) {
    for (const ValueCase &c : valueCases()) {
        SCOPED_TRACE(c.title);
        // Every row overwrites the same file name; the reload inside makes the new content count.
        use(c.file);
        Read r = read(HKEY_LOCAL_MACHINE, c.key, c.value);
        EXPECT_EQ(r.status, c.status);
        // After a failure the type still holds the marker or whatever the query left there, so
        // there is nothing meaningful to compare.
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(r.type, c.type);
            EXPECT_EQ(r.data, c.data);
        }
    }
}

TEST_F(Registry, OtherRoots) {
    use(std::string(kV5) +
        "[HKEY_CURRENT_USER\\Software\\A]\r\n\"v\"=dword:00000001\r\n"
        "[HKEY_CLASSES_ROOT\\.rk]\r\n@=\"rkfile\"\r\n"
        "[HKEY_USERS\\.DEFAULT\\B]\r\n\"w\"=dword:00000002\r\n");
    EXPECT_EQ(read(HKEY_CURRENT_USER, "Software\\A", "v").data, dw(1));
    EXPECT_EQ(read(HKEY_CLASSES_ROOT, ".rk", nullptr).data, sz("rkfile"));
    EXPECT_EQ(read(HKEY_USERS, ".DEFAULT\\B", "w").data, dw(2));
    // The same path exists under HKEY_CURRENT_USER in this file; it must not be found through a
    // different root.
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, "Software\\A", "v").status, ERROR_FILE_NOT_FOUND);
}

// Every one of these spoils the whole file: nothing of it is visible, not even the valid
// value in front of the fault.
// A broken line (or key) is reported with the file and its line, once, on stderr and on the
// debugger output, and left out; the good lines of the file are still used. A key left out
// takes its values with it: they do not land in the key before it.
TEST_F(Registry, BrokenLinesAreReportedAndLeftOutTheRestIsUsed) {
    const std::string good = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"
                             "\"Prio\"=dword:00000001\r\n";
    // Appended behind the fault to show that reading picks up again at the next good section. It
    // has its own key, because a broken section header also takes the values that follow it.
    const std::string other = "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=dword:00000009\r\n";
    struct Case {
        const char *title;
        std::string text;
        unsigned line;  // the line reported
    };
    const std::vector<Case> cases = {
        {"no header", good, 1},
        {"wrong header", "Windows Registry Editor Version 4.00\r\n" + good, 1},
        {"header not first", "\r\n" + std::string(kV5) + good, 1},
        {"unknown root", kV5 + good + "[HKEY_LOCAL\\Software]\r\n\"y\"=dword:00000002\r\n", 5},
        {"short root form", kV5 + good + "[HKLM\\Software]\r\n", 5},
        {"missing ']'", kV5 + good + "[HKEY_LOCAL_MACHINE\\Software\r\n", 5},
        {"text after ']'", kV5 + good + "[HKEY_LOCAL_MACHINE\\Software] x\r\n", 5},
        {"value before any key", kV5 + std::string("\"Prio\"=dword:00000007\r\n") + good, 3},
        {"bad dword digits", kV5 + good + "\"x\"=dword:0000001g\r\n", 5},
        {"dword too long", kV5 + good + "\"x\"=dword:123456789\r\n", 5},
        {"empty dword", kV5 + good + "\"x\"=dword:\r\n", 5},
        {"unterminated string", kV5 + good + "\"x\"=\"abc\r\n", 5},
        {"unterminated name", kV5 + good + "\"x=\"abc\"\r\n", 5},
        {"unknown escape", kV5 + good + "\"x\"=\"a\\qb\"\r\n", 5},
        {"text after a string", kV5 + good + "\"x\"=\"a\" b\r\n", 5},
        {"unquoted string", kV5 + good + "\"x\"=/dev/x\r\n", 5},
        {"bad hex byte", kV5 + good + "\"x\"=hex:0g\r\n", 5},
        {"hex byte of three digits", kV5 + good + "\"x\"=hex:123\r\n", 5},
        {"missing comma", kV5 + good + "\"x\"=hex:01 02\r\n", 5},
        {"double comma", kV5 + good + "\"x\"=hex:01,,02\r\n", 5},
        {"bad hex type", kV5 + good + "\"x\"=hex(2:00\r\n", 5},
        {"continuation at the end", kV5 + good + "\"x\"=hex:01,\\", 5},
        {"unknown data kind", kV5 + good + "\"x\"=word:1\r\n", 5},
        {"no '='", kV5 + good + "\"x\" dword:00000001\r\n", 5},
        {"junk line", kV5 + good + "hello\r\n", 5},
        {"root key deletion", kV5 + good + "[-HKEY_LOCAL_MACHINE]\r\n", 5},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.title);
        // Each case gets its own file name. A fault already reported is not reported again after a
        // reload, so distinct paths keep the cases from silencing one another.
        const std::string name = "bad" + std::to_string(i) + ".reg";
        // What follows a continued line is part of it: nothing follows that one.
        const bool atEnd = c.text.back() == '\\';
        use(atEnd ? c.text : c.text + other, name);
        // Clearing after the reload loses nothing, since the file is reported on at the first read
        // below. The stderr capture has to start before that read for the same reason.
        debugLines().clear();
        testing::internal::CaptureStderr();
        // In the case with a value before any key, the stray Prio is 7; reading 1 shows that it
        // was dropped and not attached to the key that comes later.
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));
        if (!atEnd) EXPECT_EQ(read(HKEY_LOCAL_MACHINE, "Software\\Other", "x").data, dw(9));
        // A repeated read of a value already seen, so that the count below would show a report
        // made per access.
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));
        const std::string err = testing::internal::GetCapturedStderr();
        // Once, naming the file and the line, however often the registry is used.
        const std::string where = dir.file(name) + ":" + std::to_string(c.line) + ": ";
        // Fatal, because the checks below index the first entry and would run past the end of an
        // empty list.
        ASSERT_EQ(debugLines().size(), 1u);
        // The text "registry file " is 14 characters long, so this asks for path and line number
        // directly behind it. If both searches fail, npos + 14 wraps round to 13 and differs from
        // npos, so a message lacking both parts does not pass.
        EXPECT_EQ(debugLines()[0].find(where), debugLines()[0].find("registry file ") + 14) << debugLines()[0];
        EXPECT_EQ(debugLines()[0].back(), '\n');
        // The same text has to go to both outputs, line ending included.
        EXPECT_EQ(err, debugLines()[0]);
        // Loaded again, the file says nothing new.
        RkpRegistryReload();
        debugLines().clear();
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));
        EXPECT_TRUE(debugLines().empty());
    }
    // The same file made good is read silently.
    use(kV5 + good);
    debugLines().clear();
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));
    EXPECT_TRUE(debugLines().empty());
}

// A key left out takes its values with it; the key before it keeps only its own.
TEST_F(Registry, ValuesOfAKeyLeftOutGoNowhere) {
    use(kV5 + std::string("[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"
                          "\"Prio\"=dword:00000001\r\n"
                          "[HKEY_LOCAL\\Software]\r\n"
                          "\"Prio\"=dword:00000002\r\n"
                          "\"More\"=dword:00000003\r\n"));
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "More").status, ERROR_FILE_NOT_FOUND);
    // One report stands for the section header and the two values lost with it; the values get no
    // lines of their own.
    ASSERT_EQ(debugLines().size(), 1u);
    EXPECT_NE(debugLines()[0].find(":5: unknown root key"), std::string::npos) << debugLines()[0];
}

// A COM port whose mapping is on a line left out (or under the Ports key line left out) has
// no device: it does not fall back to /dev/ttyS<n-1>, which may be another instrument. The
// good mappings are used, and a name given in the environment still counts.
TEST_F(Registry, PortOfALineLeftOutGetsNoDevice) {
    // COM6 needs a device that can really be opened, which the pseudo terminal supplies; the paths
    // given for COM5 and COM7 are never expected to be opened.
    rktest::Pty pty;
    const std::string ports = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n";
    use(kV5 + ports + "\"COM5\"=/dev/x\r\n\"COM6\"=\"" + pty.slave() + "\"\r\n" +
        "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports] x\r\n\"COM7\"=\"/dev/y\"\r\n");
    auto openCom = [](const char *name, DWORD *err) {
        // The last error is fetched before CloseHandle, which could change it. It means something
        // only when the open failed.
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        *err = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return h != INVALID_HANDLE_VALUE;
    };
    DWORD err = 0;
    EXPECT_FALSE(openCom("COM5", &err));
    EXPECT_EQ(err, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(openCom("COM7", &err));
    EXPECT_EQ(err, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(openCom("COM6", &err));
    // Three opens, two broken lines, two reports: looking up a port does not repeat them. They
    // come in file order, which the two index checks rely on.
    ASSERT_EQ(debugLines().size(), 2u);
    EXPECT_NE(debugLines()[0].find(":4: unknown value data; the line is left out; COM5 gets no device"),
              std::string::npos) << debugLines()[0];
    EXPECT_NE(debugLines()[1].find(":6: text after ']'; the key and its values are left out"), std::string::npos)
        << debugLines()[1];
    // Named in the environment, the port has the device named there.
    setenv("RKCOM_PORTS", ("COM5=" + pty.slave()).c_str(), 1);
    RkpRegistryReload();
    EXPECT_TRUE(openCom("COM5", &err));
    // The fixture resets only RKCOM_REGISTRY, so this variable has to be removed here or it would
    // affect later tests. No fatal assertion may be put between setting and removing it, as that
    // would skip this line.
    unsetenv("RKCOM_PORTS");
}

// What is no text at all cannot be read line by line: the file is reported, the registry is
// empty. An empty file is an empty registry, and says nothing.
TEST_F(Registry, FilesThatAreNoTextGiveAnEmptyRegistry) {
    const std::string good = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"
                             "\"Prio\"=dword:00000001\r\n";
    // The first file ends in the bytes 00 D8, a high surrogate with no partner, and needs the
    // explicit length because of its leading zero. One bad unit at the very end is enough to lose
    // the good lines before it.
    const std::vector<std::pair<const char *, std::string>> bad = {
        {"UTF-16 file with a broken pair", "\xFF\xFE" + utf16le(kV5 + good) + std::string("\x00\xD8", 2)},
        {"UTF-16 without BOM", utf16le(kV5 + good)},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(bad[i].first);
        const std::string name = "text" + std::to_string(i) + ".reg";
        use(bad[i].second, name);
        debugLines().clear();
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").status, ERROR_FILE_NOT_FOUND);
        HKEY hk;
        // Not even the parent key may exist. This tells an empty registry from one that merely
        // lacks the value, which the read above cannot do.
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &hk), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(debugLines().size(), 1u);
        EXPECT_NE(debugLines()[0].find(dir.file(name)), std::string::npos) << debugLines()[0];
    }
    for (const char *empty : {"", "\r\n\r\n"}) {
        use(empty, "empty.reg");
        debugLines().clear();
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").status, ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(debugLines().empty());
    }
}

// A file named on purpose that is not there is a fault (another line than the one configured
// could answer), reported once; the registry is empty.
TEST_F(Registry, MissingFileIsReportedAndAnEmptyRegistry) {
    // Only the path is built; nothing is written, so use() would be wrong here because it creates
    // the file.
    setenv("RKCOM_REGISTRY", dir.file("none.reg").c_str(), 1);
    RkpRegistryReload();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").status, ERROR_FILE_NOT_FOUND);
    // The second access finds the same empty registry; the single report below shows that the
    // failure is remembered and not announced again.
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").status, ERROR_FILE_NOT_FOUND);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(debugLines().size(), 1u);
    EXPECT_NE(debugLines()[0].find(dir.file("none.reg") + ": cannot open"), std::string::npos) << debugLines()[0];
    EXPECT_EQ(err, debugLines()[0]);
    // The root keys exist even so.
    HKEY hk = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &hk), ERROR_SUCCESS);
    // ERROR_FILE_NOT_FOUND and not ERROR_INVALID_HANDLE: the opened root is a real, empty key.
    EXPECT_EQ(RegQueryValueExA(hk, "x", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
}

// A file that is there but cannot be read is a fault, unlike a missing one.
TEST_F(Registry, UnreadableFileIsReported) {
    setenv("RKCOM_REGISTRY", dir.path().c_str(), 1);  // a directory
    RkpRegistryReload();
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").status, ERROR_FILE_NOT_FOUND);
    // Read twice so that the count of one also proves that the report is not repeated.
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(debugLines().size(), 1u);
}

TEST_F(Registry, ReloadReadsTheFileAgain) {
    const std::string sec = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";
    use(kV5 + sec + "\"Prio\"=dword:00000001\r\n");
    // Opened before the file changes and held across the reload, to be queried again at the end.
    HKEY old = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &old), ERROR_SUCCESS);
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));

    // Cached: a change of the file is not seen before a reload.
    dir.write("rkcom.reg", kV5 + sec + "\"Prio\"=dword:00000002\r\n");
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(1));
    RkpRegistryReload();
    EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kKey, "Prio").data, dw(2));

    // A key opened before keeps its view and stays valid.
    DWORD v = 0, cb = sizeof v;
    // The old handle still gives 1 although a fresh open already gives 2, so a reload must not
    // replace or free data that open handles refer to.
    EXPECT_EQ(RegQueryValueExA(old, "Prio", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(RegCloseKey(old), ERROR_SUCCESS);
}

// The order of the values in the file is part of the fixture, as the enumeration test expects
// Prio, Name, Bin and then the default value. The base SetUp has to run first, so that the hook is
// in place and the list empty before the file is loaded.
class RegistryApi : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        use(std::string(kV5) +
            "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"
            "\"Prio\"=dword:00000002\r\n"
            "\"Name\"=\"abcdef\"\r\n"
            "\"Bin\"=hex:01,02,03\r\n"
            "@=\"root\"\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n"
            "\"COM1\"=\"/dev/ttyS7\"\r\n");
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &hk), ERROR_SUCCESS);
    }
    // Closing must succeed, so a test may use hk but not close it, nor close another variable that
    // holds the same handle.
    void TearDown() override {
        EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
        Registry::TearDown();
    }
    HKEY hk = nullptr;
};

TEST_F(RegistryApi, SizeQueryWithoutBuffer) {
    DWORD type = 0, cb = 0;
    EXPECT_EQ(RegQueryValueExA(hk, "Name", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, 7u);  // the terminator counts
    cb = 12345;  // the incoming size does not matter without a buffer
    EXPECT_EQ(RegQueryValueExA(hk, "Bin", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 3u);
}

// A short buffer is answered with ERROR_MORE_DATA, and the size variable then holds what is
// needed: 6 goes in for "abcdef" and 7 comes out, so a caller can allocate and ask again. The type
// is delivered even then.
TEST_F(RegistryApi, TooSmallBufferGivesMoreDataAndTheSize) {
    char buf[16];
    // Filling the buffer with a known character makes a write beyond the seven bytes of data
    // visible.
    std::memset(buf, 'x', sizeof buf);
    DWORD type = 0, cb = 6;  // one short: no room for the terminator
    EXPECT_EQ(RegQueryValueExA(hk, "Name", nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb),
              ERROR_MORE_DATA);
    EXPECT_EQ(cb, 7u);
    EXPECT_EQ(type, REG_SZ);

    cb = 7;
    EXPECT_EQ(RegQueryValueExA(hk, "Name", nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(cb, 7u);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(buf[7], 'x');  // nothing written behind the data

    DWORD d = 0;
    // The rule is the same for numbers: three bytes do not hold a DWORD, and the required 4 is
    // returned.
    cb = 3;
    EXPECT_EQ(RegQueryValueExA(hk, "Prio", nullptr, nullptr, reinterpret_cast<BYTE *>(&d), &cb),
              ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
}

TEST_F(RegistryApi, LargerBufferGetsTheActualSize) {
    BYTE buf[64];
    // The size goes in as the capacity, 64, and comes out as the length of the data, 4, so it must
    // be set again before each call that passes a buffer.
    DWORD cb = sizeof buf, type = 0;
    EXPECT_EQ(RegQueryValueExA(hk, "Prio", nullptr, &type, buf, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 4u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(bytes(buf, 4), dw(2));
}

TEST_F(RegistryApi, OptionalArguments) {
    // With no outputs at all the call is a plain test for existence.
    EXPECT_EQ(RegQueryValueExA(hk, "Prio", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(hk, "nope", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(hk, nullptr, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    BYTE b[4];
    // A buffer without a size is refused, since its capacity would be unknown.
    EXPECT_EQ(RegQueryValueExA(hk, "Prio", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0, cb = 4;
    // The reserved argument must be null, even though the value it points to is 0.
    EXPECT_EQ(RegQueryValueExA(hk, "Prio", &reserved, nullptr, b, &cb), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApi, HandlesAndKeys) {
    HKEY sub = nullptr;
    // A subkey of an opened key; names in any case.
    ASSERT_EQ(RegOpenKeyExA(hk, "PORTS", 0, KEY_QUERY_VALUE, &sub), ERROR_SUCCESS);
    char buf[32];
    DWORD cb = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(sub, "com1", nullptr, nullptr, reinterpret_cast<BYTE *>(buf), &cb),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "/dev/ttyS7");
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    // A closed handle is no handle.
    EXPECT_EQ(RegQueryValueExA(sub, "com1", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(sub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(sub, "x", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);

    HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345));
    EXPECT_EQ(RegQueryValueExA(bogus, "Prio", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(nullptr, "Prio", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined: always fine

    // A missing key, and failure clears the result.
    sub = bogus;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nope", 0, KEY_READ, &sub),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sub, nullptr);
    // The parent Ports exists; the open still fails, as the whole path has to match and does not
    // stop at the nearest key.
    EXPECT_EQ(RegOpenKeyExA(hk, "Ports\\Deeper", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &sub),
              ERROR_BAD_PATHNAME);  // a subkey is relative
    // A trailing backslash is harmless.
    ASSERT_EQ(RegOpenKeyExA(hk, "Ports\\", 0, KEY_READ, &sub), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);

    // An empty subkey opens the key itself again.
    ASSERT_EQ(RegOpenKeyExA(hk, nullptr, 0, KEY_READ, &sub), ERROR_SUCCESS);
    // RegOpenKeyExA hands out a new handle that has to be closed separately, unlike RegOpenKeyA,
    // which returns the one passed in.
    EXPECT_NE(sub, hk);
    EXPECT_EQ(RegQueryValueExA(sub, "Prio", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    // The key stays open while another handle to it is closed.
    EXPECT_EQ(RegQueryValueExA(hk, "Prio", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(RegistryApi, AccessRights) {
    struct Case {
        REGSAM sam;
        LSTATUS open;
    };
    // One writing right is enough for a refusal, even next to KEY_READ, while the two WOW64 view
    // flags change nothing. A refused open must leave a null handle.
    const Case cases[] = {
        {KEY_READ, ERROR_SUCCESS},
        {KEY_QUERY_VALUE, ERROR_SUCCESS},
        {KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS},
        {KEY_READ | KEY_WOW64_32KEY, ERROR_SUCCESS},
        {KEY_EXECUTE, ERROR_SUCCESS},
        {KEY_WRITE, ERROR_ACCESS_DENIED},
        {KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {KEY_READ | KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
        {KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sam);
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, c.sam, &k), c.open);
        if (c.open == ERROR_SUCCESS) {
            EXPECT_EQ(RegQueryValueExA(k, "Prio", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
        } else {
            EXPECT_EQ(k, nullptr);
        }
    }
    // A missing key is reported as missing, whatever the access asked for.
    HKEY k;
    // The lookup comes before the check of rights: the write access asked for here would be denied
    // on an existing key, yet the answer is that the key is missing.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nope", 0, KEY_WRITE, &k),
              ERROR_FILE_NOT_FOUND);
    // Opened without the right to query values.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ENUMERATE_SUB_KEYS, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(k, "Prio", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegistryApi, RegOpenKeyA) {
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyA(hk, nullptr, &same), ERROR_SUCCESS);
    // Because no new handle is made, the result must not be closed here: that would close hk and
    // make the fixture's own close fail.
    EXPECT_EQ(same, hk);  // the same handle, as Windows does
    EXPECT_EQ(RegOpenKeyA(hk, "", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, hk);
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\quendal\\pelmira\\rkcom\\ports", &sub),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(sub, "COM1", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
}

TEST_F(RegistryApi, EnumValues) {
    std::vector<std::string> names;
    // There is no count to ask for, so the index runs until ERROR_NO_MORE_ITEMS. Any other failure
    // ends the test through the fatal assertion, which keeps the loop from running forever.
    for (DWORD i = 0;; ++i) {
        char name[64];
        // Has to be set for every call: it goes in as the room including the terminator and comes
        // out as the length without it.
        DWORD cch = sizeof name, type = 0, cb = 0;
        LSTATUS st = RegEnumValueA(hk, i, name, &cch, nullptr, &type, nullptr, &cb);
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(st, ERROR_SUCCESS);
        EXPECT_EQ(cch, std::strlen(name));
        names.push_back(name);
    }
    // File order, with the default value reported under an empty name. The subkey Ports is not
    // listed, as only values are enumerated.
    EXPECT_EQ(names, (std::vector<std::string>{"Prio", "Name", "Bin", ""}));

    char small[4];
    DWORD cch = sizeof small;  // "Name" needs 5 with its terminator
    EXPECT_EQ(RegEnumValueA(hk, 1, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    char name[8];
    BYTE data[2];
    DWORD cb = sizeof data;
    cch = sizeof name;
    // The name fits this time, 5 of 8 characters, but two bytes cannot hold the 7 bytes of data. A
    // short data buffer fails in the same way as a short name, and the needed size is returned.
    EXPECT_EQ(RegEnumValueA(hk, 1, name, &cch, nullptr, nullptr, data, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 7u);
}

TEST_F(RegistryApi, LeavesTheLastErrorAlone) {
    // An arbitrary marker. The registry calls hand back their error as the return value, so two
    // failures in a row must leave the thread's last error as it was.
    SetLastError(4711);
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nope", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(hk, "nope", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), 4711u);
}

}  // namespace

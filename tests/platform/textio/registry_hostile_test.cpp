// The registry view on files built to hurt a parser: very deep, very wide, very long.

#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hostile_reg.h"
#include "testutil.h"

namespace {

std::vector<std::string> &reports() {
    static std::vector<std::string> lines;
    return lines;
}
void capture(const char *text) { reports().push_back(text); }

class HostileRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        reports().clear();
        RkpSetDebugOutputHook(capture);
    }
    void TearDown() override {
        RkpSetDebugOutputHook(nullptr);
        unsetenv("RKCOM_REGISTRY");
        RkpRegistryReload();
    }
    // A file of its own each time: a fault is reported once per file and line.
    void use(const std::string &content) {
        setenv("RKCOM_REGISTRY", dir.write("hostile" + std::to_string(++files) + ".reg", content).c_str(), 1);
        RkpRegistryReload();
        reports().clear();
    }
    // The status of opening `path` under HKEY_LOCAL_MACHINE (the load happens here).
    static LSTATUS open(const std::string &path, HKEY *out = nullptr) {
        HKEY hk = nullptr;
        LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &hk);
        if (st == ERROR_SUCCESS) {
            if (out) *out = hk;
            else EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
        }
        return st;
    }
    // The file was refused as a whole: nothing of it is there, and it was said once.
    void expectRefused(const char *why) {
        EXPECT_EQ(open("Software"), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(open("k"), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_NE(reports()[0].find(why), std::string::npos) << reports()[0];
    }
    // One line (with what belongs to it) was left out, and said once with its number; the
    // library's key before it has its values.
    void expectLeftOut(unsigned line, const char *why) {
        EXPECT_EQ(open("k"), ERROR_FILE_NOT_FOUND);
        HKEY hk = nullptr;
        ASSERT_EQ(open(kLibKey, &hk), ERROR_SUCCESS);
        DWORD v = 0, cb = sizeof v;
        EXPECT_EQ(RegQueryValueExA(hk, "Before", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb), ERROR_SUCCESS);
        EXPECT_EQ(v, 5u);
        EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_NE(reports()[0].find(":" + std::to_string(line) + ": "), std::string::npos) << reports()[0];
        EXPECT_NE(reports()[0].find(why), std::string::npos) << reports()[0];
    }
    static constexpr const char *kLibKey = "Software\\Quendal\\pelmira\\rkcom";
    // The library's key with "Before"=5: lines 3 and 4 of a file after the header.
    static std::string before() { return std::string(hostile_reg::kKeyLine) + "\"Before\"=dword:00000005\r\n"; }

    TempDir dir;
    int files = 0;
};

const char kKey[] = "Software\\Quendal\\pelmira\\rkcom";

// Windows' registry is 512 levels deep; a deeper key is left out with its values, however
// deep it goes, and the rest of the file is used.
TEST_F(HostileRegistry, KeysDeeperThanWindowsAllowsAreLeftOut) {
    for (size_t levels : {513u, 100000u, 300000u}) {
        SCOPED_TRACE(levels);
        use(hostile_reg::kHeader + before() + hostile_reg::deepKey(levels).substr(sizeof hostile_reg::kHeader - 1));
        expectLeftOut(5, "deeper than 512 levels");
        use(hostile_reg::kHeader + before() + ("[-" + hostile_reg::deepPath(levels) + "]\r\n"));
        expectLeftOut(5, "deeper than 512 levels");
    }
}

TEST_F(HostileRegistry, KeyOf512LevelsIsRead) {
    use(hostile_reg::deepKey(512));
    std::string path = hostile_reg::deepPath(512).substr(sizeof "HKEY_LOCAL_MACHINE");
    HKEY hk = nullptr;
    ASSERT_EQ(open(path, &hk), ERROR_SUCCESS);
    DWORD v = 0, cb = sizeof v, type = 0;
    EXPECT_EQ(RegQueryValueExA(hk, "v", nullptr, &type, reinterpret_cast<BYTE *>(&v), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
    EXPECT_TRUE(reports().empty());
}

// A deep tree built over many sections stays when a later line is left out, and is taken
// down again without running out of stack when the registry is reloaded.
TEST_F(HostileRegistry, DeepTreeStaysWhenALaterLineIsLeftOut) {
    std::string s = hostile_reg::kHeader;
    std::string path = "HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 512; ++i) {
        path += "\\k";
        s += "[" + path + "]\r\n\"v\"=dword:00000001\r\n";
    }
    use(s + "junk\r\n");
    EXPECT_EQ(open(path.substr(sizeof "HKEY_LOCAL_MACHINE")), ERROR_SUCCESS);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find(":1027: unexpected text"), std::string::npos) << reports()[0];
    RkpRegistryReload();
    EXPECT_EQ(open("k"), ERROR_SUCCESS);
}

struct Enumerated {
    std::vector<std::string> names;
    std::vector<DWORD> values;
};

Enumerated enumerate(HKEY hk) {
    Enumerated e;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD cch = sizeof name, type = 0, v = 0, cb = sizeof v;
        LSTATUS st = RegEnumValueA(hk, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE *>(&v), &cb);
        if (st == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(st, ERROR_SUCCESS);
        if (st != ERROR_SUCCESS) break;
        e.names.push_back(name);
        e.values.push_back(v);
    }
    return e;
}

TEST_F(HostileRegistry, FiftyThousandValuesInOneKey) {
    const size_t n = 50000;
    use(hostile_reg::wideKey(n));
    HKEY hk = nullptr;
    ASSERT_EQ(open(kKey, &hk), ERROR_SUCCESS);
    Enumerated e = enumerate(hk);
    ASSERT_EQ(e.names.size(), n);
    for (size_t i = 0; i < n; i += 997) {
        EXPECT_EQ(e.names[i], "v" + std::to_string(i));
        EXPECT_EQ(e.values[i], i);
    }
    // Found by name in any case, first, middle and last.
    for (const char *name : {"v0", "V25000", "v49999"}) {
        DWORD v = 0, cb = sizeof v;
        EXPECT_EQ(RegQueryValueExA(hk, name, nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb), ERROR_SUCCESS)
            << name;
        EXPECT_EQ(v, std::strtoul(name + 1, nullptr, 10));
    }
    EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
}

// Removals keep the file order of what is left, and a name set again goes to the end.
TEST_F(HostileRegistry, ManyRemovalsKeepTheOrderOfTheRest) {
    const size_t n = 50000;
    use(hostile_reg::wideKeyHalfRemoved(n) + "\"v0\"=dword:0000abcd\r\n\"v1\"=dword:00001234\r\n");
    HKEY hk = nullptr;
    ASSERT_EQ(open(kKey, &hk), ERROR_SUCCESS);
    Enumerated e = enumerate(hk);
    ASSERT_EQ(e.names.size(), n / 2 + 1);
    for (size_t i = 0; i < n / 2; ++i) {
        ASSERT_EQ(e.names[i], "v" + std::to_string(2 * i + 1));
        ASSERT_EQ(e.values[i], i == 0 ? 0x1234u : 2 * i + 1);
    }
    EXPECT_EQ(e.names.back(), "v0");
    EXPECT_EQ(e.values.back(), 0xabcdu);
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(RegQueryValueExA(hk, "v2", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
}

TEST_F(HostileRegistry, HexListOfAHundredThousandLines) {
    const size_t lines = 100000;
    use(hostile_reg::longHex(lines));
    HKEY hk = nullptr;
    ASSERT_EQ(open(kKey, &hk), ERROR_SUCCESS);
    DWORD type = 0, cb = 0;
    ASSERT_EQ(RegQueryValueExA(hk, "Bin", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    ASSERT_EQ(cb, lines * 25);
    std::vector<BYTE> data(cb);
    ASSERT_EQ(RegQueryValueExA(hk, "Bin", nullptr, nullptr, data.data(), &cb), ERROR_SUCCESS);
    size_t wrong = 0;
    for (size_t j = 0; j < data.size(); ++j) wrong += data[j] != j % 251;
    EXPECT_EQ(wrong, 0u);
    DWORD after = 0;
    cb = sizeof after;
    EXPECT_EQ(RegQueryValueExA(hk, "After", nullptr, nullptr, reinterpret_cast<BYTE *>(&after), &cb), ERROR_SUCCESS);
    EXPECT_EQ(after, 7u);
    EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
}

// The pieces of a continued list read as one line: a byte may not run over a line break
// into a third digit, and a list that breaks off at the end of the file is left out. The
// whole list goes, its later pieces with it, and the line after it is read.
TEST_F(HostileRegistry, ContinuedHexListsAreCheckedAcrossLines) {
    const std::string key = std::string(hostile_reg::kHeader) + before();
    struct Case {
        const char *title, *text;
        unsigned line;
        const char *why;
    };
    const Case cases[] = {
        {"three digits over a break", "\"b\"=hex:01,0\\\r\n 23\r\n", 6, "more than two digits"},
        {"missing comma at a break", "\"b\"=hex:01\\\r\n 02\r\n", 6, "more than two digits"},
        {"comma expected after a break", "\"b\"=hex:01 \\\r\n x\r\n", 6, "',' expected"},
        {"double comma over a break", "\"b\"=hex:01,\\\r\n ,02\r\n", 6, "hex byte expected"},
        {"broken early in a long list", "\"b\"=hex:0g,\\\r\n 01,\\\r\n 02\r\n", 5, "',' expected"},
        {"ends inside the list", "\"b\"=hex:01,\\\r\n 02,\\", 6, "continuation at the end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        const bool atEnd = std::string(c.text).back() == '\\';
        use(key + c.text + (atEnd ? "" : "\"After\"=dword:00000007\r\n"));
        expectLeftOut(c.line, c.why);
        HKEY hk = nullptr;
        ASSERT_EQ(open(kLibKey, &hk), ERROR_SUCCESS);
        DWORD v = 0, cb = sizeof v;
        EXPECT_EQ(RegQueryValueExA(hk, "b", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
        if (!atEnd) {
            EXPECT_EQ(RegQueryValueExA(hk, "After", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb), ERROR_SUCCESS);
            EXPECT_EQ(v, 7u);
        }
        EXPECT_EQ(RegCloseKey(hk), ERROR_SUCCESS);
    }
}

// Loading is bounded: a file beyond 64 MiB is refused before it is read whole.
TEST_F(HostileRegistry, OversizedFileIsRefused) {
    std::string path = dir.file("huge.reg");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string start = hostile_reg::kHeader;
    ASSERT_EQ(::write(fd, start.data(), start.size()), ssize_t(start.size()));
    ASSERT_EQ(::ftruncate(fd, (64 << 20) + 1), 0);  // sparse: costs no disk
    ::close(fd);
    setenv("RKCOM_REGISTRY", path.c_str(), 1);
    RkpRegistryReload();
    reports().clear();
    EXPECT_EQ(open("Software"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("larger than 64 MiB"), std::string::npos) << reports()[0];
}

}  // namespace

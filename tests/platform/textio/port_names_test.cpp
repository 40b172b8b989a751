// COM port names given without a registry file: RKCOM_PORTS and RkpSetComDevice, as every
// reader of the Ports key and the comm layer's open see them.

#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/pty.h"
#include "support/regfile.h"

namespace {

// Relative to HKEY_LOCAL_MACHINE, without the root's name, since each open passes that root
// separately.
const char kPorts[] = "Software\\Quendal\\pelmira\\rkcom\\Ports";

// The value COMn under the Ports key; "<none>" when there is none.
std::string mapped(unsigned n) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPorts, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
    char buf[512] = {};
    // One byte less than the zero-filled buffer is offered, so the returned text ends in a zero
    // even if the value fills all 511 bytes or is stored without a terminator.
    DWORD type = 0, cb = sizeof buf - 1;
    std::string name = "COM" + std::to_string(n);
    LSTATUS st = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return "<none>";
    EXPECT_EQ(type, (DWORD)REG_SZ);
    return buf;
}

// What the calls write on stderr while fn runs.
template <class F> std::string stderrOf(F fn) {
    rktest::TempDir d("rkcom-stderr");
    std::string path = d.file("err");
    // Text still buffered from before goes to the real stderr; flushed later it would land in the
    // file and count as output of fn.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    // Has to come before descriptor 2 is put back, or what fn left in the buffer would miss the
    // file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The environment and the host's names belong to the whole process, so each test's names must be
// taken back before the next one runs.
class PortNames : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("RKCOM_PORTS");
        // A reload alone would not clear these, because names set by the host outlast it; a null
        // device drops them one by one.
        for (const char *n : {"COM3", "COM4", "COM7", "COM9"}) RkpSetComDevice(n, nullptr);
        RkpRegistryReload();
    }
    void ports(const char *value) {
        setenv("RKCOM_PORTS", value, 1);
        RkpRegistryReload();
    }
};

TEST_F(PortNames, TheEnvironmentNamesPortsOverTheFilesValuesOfTheSameName) {
    rktest::RegFile reg(rktest::RegFile::ports({{3, "/dev/from-file3"}, {4, "/dev/from-file4"}}) +
                        rktest::RegFile::key() + "\"ymodemwait\"=dword:000007d0\r\n");
    // COM3 collides with the file, COM4 is left to it, com9 tests the case of the name, and COM7
    // has a second '=' that must stay part of the device.
    ports("COM3=/dev/ttyUSB0;com9=rfc2217://host.example:7000;COM7= /dev/with spaces=yes ");
    EXPECT_EQ(mapped(3), "/dev/ttyUSB0");
    EXPECT_EQ(mapped(4), "/dev/from-file4");
    EXPECT_EQ(mapped(9), "rfc2217://host.example:7000");
    EXPECT_EQ(mapped(7), " /dev/with spaces=yes ");  // taken as written
    // The rest of the file stays as it is.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quendal\\pelmira\\rkcom", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(RegQueryValueExA(k, "ymodemwait", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb), ERROR_SUCCESS);
    // The file's hex 7d0 is 7 * 256 + 208 = 2000.
    EXPECT_EQ(v, 2000u);
    RegCloseKey(k);
    // Without a file at all the names are there too, and enumerable.
    setenv("RKCOM_REGISTRY", rktest::RegFile::kNone, 1);
    // The reload in here picks up both variables; COM7 and COM9 of the earlier list must be gone,
    // as the enumeration below shows.
    ports("COM3=/dev/a;COM4=/dev/b");
    EXPECT_EQ(mapped(3), "/dev/a");
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPorts, 0, KEY_READ, &k), ERROR_SUCCESS);
    std::string names;
    for (DWORD i = 0;; ++i) {
        char name[32];
        // Set anew on each pass, because the call replaces it with the length of the name it
        // returned.
        DWORD cch = sizeof name;
        if (RegEnumValueA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names += std::string(name) + " ";
    }
    RegCloseKey(k);
    EXPECT_EQ(names, "COM3 COM4 ");
}

TEST_F(PortNames, EntriesThatNameNoPortAreReportedAndLeftOut) {
    rktest::RegFile reg("");
    std::string err = stderrOf([&] {
        ports(";COM3=/dev/good;COM0=/dev/x;LPT1=/dev/y;COM4;COM257=/dev/z;COM9=;;");
        // Looked up inside the capture, so that reports are caught even if the names are read only
        // when the key is first opened.
        EXPECT_EQ(mapped(3), "/dev/good");
    });
    EXPECT_EQ(mapped(4), "<none>");
    EXPECT_EQ(mapped(9), "<none>");
    for (const char *bad : {"\"COM0=/dev/x\"", "\"LPT1=/dev/y\"", "\"COM4\"", "\"COM257=/dev/z\"", "\"COM9=\""})
        EXPECT_NE(err.find(std::string("RKCOM_PORTS: ") + bad + " is not COMn=DEVICE; left out\n"), std::string::npos)
            << bad << " in\n" << err;
    EXPECT_EQ(err.find("COM3=/dev/good"), std::string::npos) << err;
}

TEST_F(PortNames, TheHostsOwnNamesComeFirstUntilDropped) {
    rktest::RegFile reg(rktest::RegFile::ports({{4, "/dev/from-file"}}));
    ports("COM3=/dev/from-env");
    ASSERT_TRUE(RkpSetComDevice("COM3", "/dev/from-host"));
    // The device prefix and lower case name the same port as plain "COM4", which is what drops it
    // further down.
    ASSERT_TRUE(RkpSetComDevice("\\\\.\\com4", "/dev/host4"));
    EXPECT_EQ(mapped(3), "/dev/from-host");
    EXPECT_EQ(mapped(4), "/dev/host4");
    // They last over a reload, which reads the file and the environment again.
    RkpRegistryReload();
    EXPECT_EQ(mapped(3), "/dev/from-host");
    ASSERT_TRUE(RkpSetComDevice("COM3", nullptr));
    ASSERT_TRUE(RkpSetComDevice("COM4", nullptr));
    EXPECT_EQ(mapped(3), "/dev/from-env");
    EXPECT_EQ(mapped(4), "/dev/from-file");
    for (const char *bad : {"", "COM", "COM0", "COM257", "LPT1", "COM3x"}) {
        // Cleared on each pass, so an error left by the previous name can't satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(RkpSetComDevice(bad, "/dev/x")) << bad;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << bad;
    }
    SetLastError(0);
    EXPECT_FALSE(RkpSetComDevice(nullptr, "/dev/x"));
    EXPECT_FALSE(RkpSetComDevice("COM3", ""));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The refused empty device left no entry behind: COM3 still resolves to the environment's
    // name.
    EXPECT_EQ(mapped(3), "/dev/from-env");
}

// The open of \\.\COMn reaches the device that the name gives, both ways.
TEST_F(PortNames, CreateFileOpensTheNamedDevice) {
    rktest::RegFile reg("");
    rktest::Pty byEnv, byHost;
    ports(("COM7=" + byEnv.slave()).c_str());
    ASSERT_TRUE(RkpSetComDevice("COM9", byHost.slave().c_str()));
    for (auto [name, pty] : {std::pair{"\\\\.\\COM7", &byEnv}, std::pair{"\\\\.\\COM9", &byHost}}) {
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " error " << GetLastError();
        DWORD n = 0;
        // The name is exactly 8 characters, \\.\COM7 or \\.\COM9, so the text read back differs in
        // its last digit and would show two ports swapped.
        EXPECT_TRUE(WriteFile(h, name, 8, &n, nullptr));
        EXPECT_EQ(pty->read(8, 5000), std::string(name, 8)) << name;
        CloseHandle(h);
    }
}

}  // namespace

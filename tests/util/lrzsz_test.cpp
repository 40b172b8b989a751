// The file sender against lrzsz's rx, a receiver no one here wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "support/rktest.h"
#include "support/spawn.h"

using namespace rktest;

namespace {
std::vector<BYTE> ReadAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<BYTE>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The program's path from PATH; empty when it is not there.
std::string Which(const char *tool) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + tool;
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

class Rx : public ::testing::TestWithParam<size_t> {};
}  // namespace

TEST_P(Rx, ReceivesTheFileWithItsLastBlockFilled) {
    std::string socat = Which("socat");
    if (Which("rx").empty() || socat.empty()) GTEST_SKIP() << "lrzsz or socat missing";
    size_t size = GetParam();
    char tmpl[] = "/tmp/rkcom-rx-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<BYTE> data(size);
    std::mt19937 g((unsigned)size);
    for (auto &b : data) b = (BYTE)g();
    std::string src = dir + "/send.bin", link = dir + "/line";
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), (std::streamsize)size);

    // rx writes into its working folder and wants a relative name; a socket pair between
    // socat and rx keeps its last acknowledgement from being flushed away.
    std::string pty = "PTY,link=" + link + ",raw,echo=0";
    std::string exec = "EXEC:rx -c -b --delay-startup 1 recv.bin";
    // It ends with rx, once the file is in; the time-out only bounds a receiver that hangs.
    Command run{socat, {pty, exec}};
    run.timeoutMs = 120000;
    run.dir = dir;
    Child receiver(run);
    ASSERT_TRUE(receiver.started()) << receiver.finish().err;
    for (int i = 0; i < 100 && access(link.c_str(), F_OK) != 0; ++i) usleep(20000);
    ASSERT_EQ(access(link.c_str(), F_OK), 0);

    {
        RegFile reg(RegFile::ports({{9, link}}));
        HWND h = nullptr;
        HANDLE t = nullptr;
        ASSERT_EQ(RkCreateComWnd(&h, &t), 1);
        RkComSettings s = Settings(8);
        ASSERT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 0);
        LONG result = 12345;
        EXPECT_EQ(RkRS_TXFile_YMODEM(h, src.c_str(), &result), 1);
        EXPECT_EQ(result, 0);
        SendMessageA(h, WM_CLOSE, 0, 0);
        WaitForSingleObject(t, 5000);
        CloseHandle(t);
    }
    Spawned r = receiver.finish();
    EXPECT_FALSE(r.timedOut) << r.err;
    std::vector<BYTE> expect = data;
    if (size % 1024) expect.resize(size - size % 1024 + (size % 1024 < 128 ? 128 : 1024), 0x1A);
    std::vector<BYTE> got = ReadAll(dir + "/recv.bin");
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
    unlink(src.c_str());
    unlink((dir + "/recv.bin").c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rx, ::testing::Values(0, 1, 128, 1024, 1100, 1200, 300000, 1 << 20));

// The file sender against lrzsz's rx, a receiver no one here wrote.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "support/rktest.h"

using namespace rktest;

// For each size in the list at the end, the test writes a file of seeded pseudo-random bytes and
// starts socat with a pseudo-terminal on one side and rx on the other. It then sends the file
// through a port window opened on the link to that terminal and compares what rx stored with the
// data plus its expected fill. The link must exist before the port is opened, and the child gets
// time to end before the stored file is read. Without rx or socat the test is skipped.
extern char **environ;

namespace {
std::vector<BYTE> ReadAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<BYTE>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Have(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

class Rx : public ::testing::TestWithParam<size_t> {};
}  // namespace

TEST_P(Rx, ReceivesTheFileWithItsLastBlockFilled) {
    if (!Have("rx") || !Have("socat")) GTEST_SKIP() << "lrzsz or socat missing";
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
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Changes the folder for the child only, so the relative recv.bin lands in dir while this
    // process stays where it is.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"socat", pty.c_str(), exec.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "socat", &fa, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Gives socat up to 100 x 20 ms, two seconds, to create the link.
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
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
    // Once the loop has reaped the child, this call returns -1 and not 0, so only a child still
    // running after ten seconds is killed.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    std::vector<BYTE> expect = data;
    // 1100 leaves 76 bytes over, fewer than 128, and grows to 1024 + 128 = 1152; 1200 leaves 176
    // and grows to 2048; 0, 1024 and 1 << 20 stay as they are.
    if (size % 1024) expect.resize(size - size % 1024 + (size % 1024 < 128 ? 128 : 1024), 0x1A);
    std::vector<BYTE> got = ReadAll(dir + "/recv.bin");
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
    unlink(src.c_str());
    unlink((dir + "/recv.bin").c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rx, ::testing::Values(0, 1, 128, 1024, 1100, 1200, 300000, 1 << 20));

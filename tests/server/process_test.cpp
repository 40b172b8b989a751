// Behaviour seen from other processes: the start-up's priority setting, and a COM port
// that another process holds.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/rktest.h"
#include "rkcomi.h"
#include "server/server.h"

using namespace rktest;

#ifndef RKCOM_TEST_CHILD
#error RKCOM_TEST_CHILD must name the child program
#endif

namespace {
// Checks process-wide behaviour by launching a helper program with its own registry file and by
// calling the library in this process. The launcher returns the helper's wait status, console
// output and log, and the first two tests search that text for expected lines. The last two tests
// read or change library globals directly, so whatever they alter has to be put back for tests
// that run later in the same process.
struct ChildRun {
    int status;
    std::string out, log;
};

// An empty reg writes no file, yet RKCOM_REGISTRY still names the missing path. The arguments
// reach the shell unquoted, so they must hold no spaces or shell characters.
ChildRun RunChild(const std::string &reg, const std::vector<std::string> &args) {
    char tmpl[] = "/tmp/rkcom-child-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string regPath = dir + "/r.reg", logPath = dir + "/log", outPath = dir + "/out";
    if (!reg.empty()) {
        std::ofstream f(regPath);
        f << "Windows Registry Editor Version 5.00\n\n" << reg << "\n";
    }
    std::string cmd = "RKCOM_REGISTRY=" + regPath + " RKCOM_LOG=" + logPath + " " RKCOM_TEST_CHILD;
    for (auto &a : args) cmd += " " + a;
    cmd += " >" + outPath + " 2>&1";
    ChildRun r;
    // Blocks until the child ends, so both files are complete when read. This is a raw wait
    // status, where 0 means a normal exit with code 0.
    r.status = system(cmd.c_str());
    std::ifstream o(outPath), l(logPath);
    std::stringstream so, sl;
    so << o.rdbuf();
    sl << l.rdbuf();
    r.out = so.str();
    r.log = sl.str();
    unlink(regPath.c_str());
    unlink(logPath.c_str());
    unlink(outPath.c_str());
    rmdir(dir.c_str());
    return r;
}

const char *kKey = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\n";
}  // namespace

// Values from -2 to 2 become the boost; others fall back to 15, as does a missing key. So
// dword:fffffffd, read as -3, logs "Prio -3" but gives boost 15.
TEST(Process, PrioSettingBoundsTheBoost) {
    struct {
        const char *value;  // nullptr: no key at all
        int boost;
        bool logsPrio;
        int prio;
    } cases[] = {
        {nullptr, 15, false, 0},          {"dword:00000002", 2, true, 2},   {"dword:fffffffe", -2, true, -2},
        {"dword:00000000", 0, true, 0},    {"dword:00000003", 15, true, 3},  {"dword:0000000f", 15, true, 15},
        {"dword:fffffffd", 15, true, -3},
    };
    for (auto &c : cases) {
        std::string reg = c.value ? std::string(kKey) + "\"Prio\"=" + c.value + "\n" : "";
        ChildRun r = RunChild(reg, {});
        ASSERT_EQ(r.status, 0) << r.out;
        // The closing newline keeps "Boost 2" from matching a longer number such as 20.
        std::string boost = "Rkcom::RkLibMain Boost " + std::to_string(c.boost) + "\n";
        EXPECT_NE(r.log.find(boost), std::string::npos) << (c.value ? c.value : "none") << "\n" << r.log;
        std::string prio = "Prio " + std::to_string(c.prio) + "\n";
        EXPECT_EQ(r.log.find(prio) != std::string::npos, c.logsPrio) << (c.value ? c.value : "none");
    }
}

TEST(Process, ComPortHeldByAnotherProcessIsInUse) {
    Pty pty;
    RegFile reg(RegFile::ports({{5, pty.slave()}}));
    std::string ports = RegFile::ports({{5, pty.slave()}});
    HWND h = CreateCommServerWindow(nullptr, nullptr);
    // Port numbers here are zero-based: 4 selects the COM5 mapping.
    RkComSettings s = Settings(4);
    ASSERT_EQ(InitComm(h, &s, 1), 0);
    ChildRun r = RunChild(ports, {"open", "4"});
    EXPECT_NE(r.out.find("InitComm 65535"), std::string::npos) << r.out;
    // Releases the port; the second child can open it only after this.
    ExitComm(h);
    r = RunChild(ports, {"open", "4"});
    EXPECT_NE(r.out.find("InitComm 0"), std::string::npos) << r.out;
    DestroyWindow(h);
}

TEST(Process, SecondLibMainChangesNothing) {
    HANDLE mutex = hLibMutex;
    int boost = nBoostPrio;
    HINSTANCE inst = hInstLib;
    // Its address serves as a different module handle, so an overwritten hInstLib would show.
    static int other;
    EXPECT_EQ(Rkcom::RkLibMain(reinterpret_cast<HINSTANCE>(&other)), 1);
    EXPECT_EQ(hLibMutex, mutex);
    EXPECT_EQ(nBoostPrio, boost);
    EXPECT_EQ(hInstLib, inst);
}

// The boost acts as a floor: start 0 with boost 2 gives 2, while start 15 stays 15.
TEST(Process, BoostRaisesOnlyLowerThreads) {
    int saved = nBoostPrio;
    HANDLE self = GetCurrentThread();
    int orig = GetThreadPriority(self);
    struct {
        int boost, start, after;
    } cases[] = {{15, 0, 15}, {15, 15, 15}, {2, 0, 2}, {2, 15, 15}, {-2, 0, 0}};
    for (auto &c : cases) {
        nBoostPrio = c.boost;
        SetThreadPriority(self, c.start);
        EXPECT_EQ(BoostThreadPriority(self), c.start);
        EXPECT_EQ(GetThreadPriority(self), c.after);
        RestoreThreadPriority(self, c.start);
        EXPECT_EQ(GetThreadPriority(self), c.start);
    }
    nBoostPrio = saved;
    SetThreadPriority(self, orig);
}

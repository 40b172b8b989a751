// The FTDI transport and the FTDI device listing, through our D2XX provider on sysfs trees
// whose devices are pseudo-terminals, and through test doubles of the library.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>

#include <rksim/sim.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <random>
#include <tuple>

#include "support/framed.h"
#include "support/rktest.h"
#include "rkcomi.h"
#include "server/server.h"
#include "transport/ftdi.h"
#include "tree.h"

using namespace rktest;

namespace {

// The path goes into the registry text unescaped, which suits paths with forward slashes; a
// backslash or a quote would need escaping in this format.
std::string LibraryValue(const std::string &lib) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"FtdiLibrary\"=\"" + lib + "\"\r\n";
}

// The binding reloaded with the library the registry names ("" names none).
struct Binding {
    // Built before the constructor body runs, so RkFtdiLoad finds the value in place; it also
    // outlives RkFtdiFree in the destructor body.
    RegFile reg;
    explicit Binding(const std::string &lib) : reg(LibraryValue(lib)) { RkFtdiLoad(); }
    ~Binding() { RkFtdiFree(); }
};

struct Listed {
    DWORD index;
    std::string serial, description;
    bool operator==(const Listed &o) const = default;
};
struct Collector {
    std::vector<Listed> seen;
    std::vector<int> answers;  // what the callback returns, call by call (then 1)
};
// The user value carries the Collector. The strings are copied into it, so they can be compared
// after the enumeration has returned.
int CALLBACK Collect(DWORD i, LPCSTR serial, LPCSTR description, DWORD_PTR user) {
    auto *c = reinterpret_cast<Collector *>(user);
    c->seen.push_back({i, serial, description});
    // The size already includes this call, so call n takes answers[n - 1]: with {1, 0} the first
    // device gets 1 and the second 0. Calls beyond the list get 1, which continues the walk.
    return c->seen.size() <= c->answers.size() ? c->answers[c->seen.size() - 1] : 1;
}

// The port field holds the device's index in the listing, not a COM number. 32 is the type code
// GetPhysComm reports for this transport, and baud code 8 is 115200.
RkComSettings FtdiSettings(WORD index, WORD baud = 8) { return Settings(index, baud, 32); }

// Processor time of the whole process, so a watcher thread that spins shows up although the test's
// own thread sleeps.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One converter, FT1A2B3C, whose tty is a pseudo-terminal; the port window lives on the
// test's thread (nothing reads what arrives unless the test pumps).
struct OneDevice {
    FtdiTree tree;
    Binding binding{RKFTDI_PROVIDER};
    Pty pty;
    Client client;
    HWND h = nullptr;
    OneDevice() {
        tree.addUsb("1-1", "0403", "FT1A2B3C", "FT232R USB UART", {{"ttyUSB0", pty.slave()}});
        ComServerParams params{client.hwnd(), nullptr};
        h = CreateCommServerWindow(Host(), &params);
    }
    // Runs before the members are destroyed, so the port closes while the library is still loaded
    // and the terminal still exists; the members then go in reverse order.
    ~OneDevice() {
        ExitComm(h);
        DestroyWindow(h);
    }
    COMSERVER *pcs() { return FindComServer(h); }
    // Null if the port's transport is of another type, so the tests use it only after an InitComm
    // with FtdiSettings.
    TRANSPORTUSB *usb() { return dynamic_cast<TRANSPORTUSB *>(pcs()->pTransport); }
};

}  // namespace

// ---- the provider ---------------------------------------------------------------------------

TEST(FtdiProvider, ListsTheFtdiTtysOfTheTreeInStableOrder) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    ASSERT_TRUE(ftdiLib.Complete());
    // The devices are added out of order on purpose. The listing follows the number in the tty
    // name: ttyUSB2, 4, 5, 10. Sorted as text, ttyUSB10 would come first; sorted by USB path, A10
    // would come second.
    tree.addUsb("1-3", "0403", "A10", "FT232R USB UART", {{"ttyUSB10", ""}});
    tree.addUsb("1-1", "0403", "A2", "FT230X Basic UART", {{"ttyUSB2", ""}});
    tree.addUsb("1-2", "067b", "PL1", "USB-Serial Controller", {{"ttyUSB3", ""}});  // not FTDI
    // One converter with two ttys is listed as two devices; the serial number gets A or B
    // appended, the description " A" or " B".
    tree.addUsb("1-4", "0403", "FTDUAL", "Dual RS232", {{"ttyUSB4", ""}, {"ttyUSB5", ""}});
    // A tty without a USB device behind it, which the listing must pass over.
    tree.addVirtual("tty0");

    Collector c;
    EXPECT_EQ(RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&c)), 1);
    std::vector<Listed> want = {{0, "A2", "FT230X Basic UART"},
                                {1, "FTDUALA", "Dual RS232 A"},
                                {2, "FTDUALB", "Dual RS232 B"},
                                {3, "A10", "FT232R USB UART"}};
    EXPECT_EQ(c.seen, want);

    DWORD n = 0;
    EXPECT_EQ(ftdiLib.FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), (FT_STATUS)FT_OK);
    EXPECT_EQ(n, 4u);
    char buf[FT_DESCRIPTION_ROOM] = "untouched";
    // The index travels as a pointer value. Four devices have the indices 0 to 3, so 4 is the
    // first one past the end, and the buffer must keep its text.
    EXPECT_EQ(ftdiLib.FT_ListDevices(reinterpret_cast<PVOID>(4), buf, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
              (FT_STATUS)FT_DEVICE_NOT_FOUND);
    EXPECT_STREQ(buf, "untouched");
    // An index without a flag saying which string is wanted is refused.
    EXPECT_EQ(ftdiLib.FT_ListDevices(reinterpret_cast<PVOID>(0), buf, FT_LIST_BY_INDEX), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(ftdiLib.FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), (FT_STATUS)FT_INVALID_PARAMETER);
    char a[FT_SERIAL_ROOM], bb[FT_SERIAL_ROOM];
    // Room for two strings, then the null that ends the list: two serial numbers are filled in
    // while n still reports all four devices.
    char *all[] = {a, bb, nullptr};
    EXPECT_EQ(ftdiLib.FT_ListDevices(all, &n, FT_LIST_ALL | FT_OPEN_BY_SERIAL_NUMBER), (FT_STATUS)FT_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(a, "A2");
    EXPECT_STREQ(bb, "FTDUALA");
}

TEST(FtdiProvider, NoTreeAndLongStrings) {
    // A sysfs root without the tty class lists nothing.
    setenv("RKCOM_FTDI_SYSFS", "/nonexistent", 1);
    Binding b(RKFTDI_PROVIDER);
    Collector none;
    EXPECT_EQ(RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&none)), 0);
    EXPECT_TRUE(none.seen.empty());
    unsetenv("RKCOM_FTDI_SYSFS");

    // Strings longer than the room D2XX callers reserve are cut, and the cut serial opens.
    FtdiTree tree;
    // Binding b stays loaded from the empty root through to this tree, so the listing has to read
    // the tree afresh at each call.
    Pty pty;
    tree.addUsb("1-1", "0403", std::string(40, 'S'), std::string(100, 'D'), {{"ttyUSB0", pty.slave()}});
    Collector c;
    EXPECT_EQ(RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&c)), 1);
    ASSERT_EQ(c.seen.size(), 1u);
    // The rooms are 16 and 64 bytes with the terminating zero, which leaves 15 and 63 characters.
    EXPECT_EQ(c.seen[0].serial, std::string(15, 'S'));
    EXPECT_EQ(c.seen[0].description, std::string(63, 'D'));
    // A caller knows only the cut serial number, so the provider must compare it with names cut in
    // the same way.
    FT_HANDLE h = ftdiLib.FT_W32_CreateFile(c.seen[0].serial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ftdiLib.FT_W32_CloseHandle(h));
}

TEST(FtdiProvider, CreateFileBySerialOpensTheMatchingTerminal) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    Pty p0, p1;
    tree.addUsb("1-1", "0403", "FTAAA", "One", {{"ttyUSB0", p0.slave()}});
    tree.addUsb("1-2", "0403", "FTBBB", "Two", {{"ttyUSB1", p1.slave()}, });
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;
    // The second device is opened, so a provider that merely took the first one listed would be
    // caught: the bytes must arrive at p1 and nothing at p0.
    FT_HANDLE h = ftdiLib.FT_W32_CreateFile("FTBBB", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    char msg[] = "to two";
    ASSERT_TRUE(ftdiLib.FT_W32_WriteFile(h, msg, 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(p1.read(6, 2000), "to two");
    EXPECT_EQ(p0.read(1, 100), "");
    // In use: the second open of the same converter fails.
    EXPECT_EQ(ftdiLib.FT_W32_CreateFile("FTBBB", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr),
              INVALID_HANDLE_VALUE);
    // By description too; an unknown name and a name without a kind fail.
    FT_HANDLE h0 = ftdiLib.FT_W32_CreateFile("One", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_DESCRIPTION, nullptr);
    // Opens while FTBBB is still held: being in use concerns one converter, not the library.
    EXPECT_NE(h0, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ftdiLib.FT_W32_CloseHandle(h0));
    EXPECT_EQ(ftdiLib.FT_W32_CreateFile("FTCCC", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(ftdiLib.FT_W32_CreateFile("FTAAA", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);

    EXPECT_TRUE(ftdiLib.FT_W32_CloseHandle(h));
    // A closed or made-up handle is refused, with the error FT_W32_GetLastError then names.
    for (FT_HANDLE bad : {h, reinterpret_cast<FT_HANDLE>(0x7777)}) {
        EXPECT_FALSE(ftdiLib.FT_W32_WriteFile(bad, msg, 6, &n, nullptr));
        // Read straight after the failed write, before the close below can record an error of its
        // own. The handle is not a valid one, yet the query still has to answer.
        EXPECT_EQ(ftdiLib.FT_W32_GetLastError(bad), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ftdiLib.FT_W32_CloseHandle(bad));
        EXPECT_EQ(ftdiLib.FT_SetLatencyTimer(bad, 5), (FT_STATUS)FT_INVALID_HANDLE);
    }
}

TEST(FtdiProvider, LatencyTimerGoesToTheDriverAttribute) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    Pty p0, p1;
    // The third value says whether the tty has the driver's latency attribute; 0 in the latency
    // calls picks the converter's first interface.
    tree.addUsb("1-1", "0403", "FTAAA", "One", {{"ttyUSB0", p0.slave(), true}});
    tree.addUsb("1-2", "0403", "FTBBB", "Two", {{"ttyUSB1", p1.slave(), false}});
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;
    FT_HANDLE h = ftdiLib.FT_W32_CreateFile("FTAAA", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tree.latency("1-1", 0, "ttyUSB0"), "16");
    // D2XX takes 2 to 255 ms, so 1 is refused; 5 and the upper limit 255 must reach the attribute
    // as decimal text.
    EXPECT_EQ(ftdiLib.FT_SetLatencyTimer(h, 1), (FT_STATUS)FT_INVALID_PARAMETER);
    EXPECT_EQ(ftdiLib.FT_SetLatencyTimer(h, 5), (FT_STATUS)FT_OK);
    EXPECT_EQ(tree.latency("1-1", 0, "ttyUSB0"), "5");
    EXPECT_EQ(ftdiLib.FT_SetLatencyTimer(h, 255), (FT_STATUS)FT_OK);
    EXPECT_EQ(tree.latency("1-1", 0, "ttyUSB0"), "255");
    ftdiLib.FT_W32_CloseHandle(h);
    // A tty of a driver without the attribute: not supported, and the device still works.
    h = ftdiLib.FT_W32_CreateFile("FTBBB", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The status tells the caller that the timer was not set; the open itself has succeeded
    // without the attribute.
    EXPECT_EQ(ftdiLib.FT_SetLatencyTimer(h, 5), (FT_STATUS)FT_NOT_SUPPORTED);
    ftdiLib.FT_W32_CloseHandle(h);
}

// ---- the binding ----------------------------------------------------------------------------

TEST(FtdiBinding, WithoutALibraryNothingOpensAndNothingIsListed) {
    for (std::string lib : {"", "/nonexistent/libftd2xx.so"}) {
        FtdiTree tree;
        Pty pty;
        // A converter is present in both rounds, so the empty listing and the failed open can only
        // come from the library that did not load.
        tree.addUsb("1-1", "0403", "FT1A2B3C", "FT232R USB UART", {{"ttyUSB0", pty.slave()}});
        Binding b(lib);
        EXPECT_EQ(ftdiLib.hModule, nullptr) << lib;
        EXPECT_EQ(ftdiLib.FT_ListDevices, nullptr) << lib;
        Collector c;
        EXPECT_EQ(RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&c)), 0) << lib;
        EXPECT_TRUE(c.seen.empty()) << lib;
        HWND h = CreateCommServerWindow(Host(), nullptr);
        RkComSettings s = FtdiSettings(0);
        EXPECT_EQ(InitComm(h, &s, 0), 0) << lib;
        // The type is already 32 although the open failed: choosing the transport comes before
        // opening it and is not undone.
        EXPECT_EQ(GetPhysComm(h), 32) << lib;
        EXPECT_EQ(SendMessageA(h, CSM_INITCOMM, 0, reinterpret_cast<LPARAM>(&s)), 0) << lib;
        EXPECT_FALSE(FindComServer(h)->fOpen);
        // Close after the failed open: 0, nothing touched.
        EXPECT_EQ(ExitComm(h), 0) << lib;
        EXPECT_EQ(ExitComm(h), 0) << lib;
        DestroyWindow(h);
    }
}

TEST(FtdiBinding, WithoutAConfiguredLibraryOurProviderLoads) {
    // Only a probe to see whether the vendor's library can be found, as the loader would prefer
    // it; the handle is released at once.
    if (void *dl = dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(dl);
        GTEST_SKIP() << "FTDI's own libftd2xx.so is installed and comes first";
    }
    RkFtdiLoad();  // the test's registry has no value
    ASSERT_NE(ftdiLib.hModule, nullptr);
    EXPECT_TRUE(ftdiLib.Complete());
    char path[4096] = {};
    ASSERT_GT(GetModuleFileNameA(ftdiLib.hModule, path, sizeof path), 0u);
    std::string p = path;
    // Only the file name is compared, as the directory depends on where the build put the library.
    EXPECT_EQ(p.substr(p.find_last_of('/') + 1), "librkftd2xx.so");
    RkFtdiFree();
    EXPECT_EQ(ftdiLib.hModule, nullptr);
    // Unloading must clear the function pointers as well, or a later call would jump into unmapped
    // code.
    EXPECT_EQ(ftdiLib.FT_W32_CreateFile, nullptr);
}

TEST(FtdiBinding, AnEntryPointTheLibraryLacksIsNeverCalled) {
    using CallsFn = int (*)();
    struct Case {
        const char *lib, *missing;
        int listResult;  // of RkUsbEnumClients with one device
    } cases[] = {{RKFTDI_WITHOUT_TIMEOUTS, "FT_W32_SetCommTimeouts", 1}, {RKFTDI_WITHOUT_LIST, "FT_ListDevices", 0}};
    for (const Case &c : cases) {
        FtdiTree tree;
        Pty pty;
        tree.addUsb("1-1", "0403", "FT1A2B3C", "FT232R USB UART", {{"ttyUSB0", pty.slave()}});
        // Created before the binding, because the missing name is logged while the library loads.
        LogCapture log;
        Binding b(c.lib);
        // One missing name does not unload the library: the module stays and the functions it does
        // have remain usable, while Complete() answers false.
        ASSERT_NE(ftdiLib.hModule, nullptr) << c.lib;
        EXPECT_TRUE(log.has(std::string("ftdi: ") + c.missing + " not found\n")) << c.lib;
        EXPECT_FALSE(ftdiLib.Complete());
        auto calls = reinterpret_cast<CallsFn>(reinterpret_cast<void (*)()>(GetProcAddress(ftdiLib.hModule, "RkDoubleCalls")));
        ASSERT_NE(calls, nullptr);

        // The listing needs FT_ListDevices alone.
        Collector seen;
        EXPECT_EQ(RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&seen)), c.listResult) << c.missing;
        EXPECT_EQ(seen.seen.size(), (size_t)c.listResult) << c.missing;

        // A port needs all fourteen: the open fails before it calls any.
        HWND h = CreateCommServerWindow(Host(), nullptr);
        RkComSettings s = FtdiSettings(0);
        // Taken after the listing, which may itself have called into the library; from here on the
        // count must stand still.
        int before = calls();
        EXPECT_EQ(InitComm(h, &s, 1), 0) << c.missing;
        EXPECT_EQ(calls(), before) << c.missing;
        EXPECT_FALSE(log.has("Open ftdi index 0\n"));
        EXPECT_FALSE(FindComServer(h)->fOpen);
        // The refusal comes before the watcher is started, so there is no thread to end, and
        // closing answers 0.
        EXPECT_EQ(FindComServer(h)->hWatchThread, nullptr);
        EXPECT_EQ(ExitComm(h), 0);
        DestroyWindow(h);
    }
}

TEST(FtdiBinding, ListingCallbackResultsEndTheEnumeration) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    tree.addUsb("1-1", "0403", "FT000001", "First", {{"ttyUSB0", ""}});
    tree.addUsb("1-2", "0403", "FT000002", "Second", {{"ttyUSB1", ""}});
    struct Case {
        std::vector<int> answers;
        int result;
        size_t calls;
    } cases[] = {{{1, 1}, 1, 2}, {{0}, 0, 1}, {{7}, 7, 1}, {{1, 0}, 0, 2}, {{1, -1}, -1, 2}};
    for (const Case &c : cases) {
        Collector col;
        col.answers = c.answers;
        EXPECT_EQ(RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&col)), c.result);
        ASSERT_EQ(col.seen.size(), c.calls);
        EXPECT_EQ(col.seen[0], (Listed{0, "FT000001", "First"}));
        if (c.calls > 1) {
            EXPECT_EQ(col.seen[1], (Listed{1, "FT000002", "Second"}));
        }
    }
    // No callback: nothing to call, nothing listed.
    EXPECT_EQ(RkUsbEnumClients(nullptr, nullptr, 0), 0);
}

// A converter pulled out while the list is walked is not reported as a device without
// serial number or description: it is no longer there.
TEST(FtdiBinding, AConverterGoneDuringTheEnumerationIsNotReported) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    tree.addUsb("1-1", "0403", "FT000001", "First", {{"ttyUSB0", ""}});
    tree.addUsb("1-2", "0403", "FT000002", "Second", {{"ttyUSB1", ""}});
    // Static, because a lambda passed as a plain callback pointer cannot capture; seen is cleared
    // since it outlives a single run of the test.
    static FtdiTree *pulled;
    pulled = &tree;
    static std::vector<Listed> seen;
    seen.clear();
    auto cb = [](DWORD i, LPCSTR serial, LPCSTR description, DWORD_PTR) -> int {
        seen.push_back({i, serial, description});
        // Pulls the second converter while the first is being reported, so it vanishes between
        // counting the devices and reading its strings. The walk must skip it and still answer 1.
        if (i == 0) pulled->unplug("ttyUSB1");
        return 1;
    };
    EXPECT_EQ(RkUsbEnumClients(nullptr, cb, 0), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Listed{0, "FT000001", "First"}));
}

TEST(FtdiBinding, EnumerationsOfManyThreadsAreSerialised) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    tree.addUsb("1-1", "0403", "FT000001", "First", {{"ttyUSB0", ""}});
    tree.addUsb("1-2", "0403", "FT000002", "Second", {{"ttyUSB1", ""}});
    static std::atomic<int> inside{0}, most{0};
    auto cb = [](DWORD, LPCSTR, LPCSTR, DWORD_PTR) -> int {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Holds the thread inside the callback for a while, so that two enumerations running side
        // by side would meet here and raise most to 2.
        Sleep(2);
        --inside;
        return 1;
    };
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) ok += RkUsbEnumClients(nullptr, cb, 0) == 1;
        });
    for (auto &t : threads) t.join();
    // 6 threads with 5 enumerations each, every one of which must answer 1 and not fail because
    // another holds the lock.
    EXPECT_EQ(ok, 30);
    EXPECT_EQ(most, 1);
}

// ---- the transport over one converter ---------------------------------------------------------

TEST(FtdiTransport, OpenLogsSetsTheLineAndTheLatencyAndCloses) {
    OneDevice d;
    LogCapture log;
    RkComSettings s = FtdiSettings(0);
    ASSERT_EQ(InitComm(d.h, &s, 0), 1);
    EXPECT_TRUE(log.has("Open ftdi index 0\n"));
    // The line shows the path of the open: the index is turned into a serial number first, and the
    // converter is then opened by that number.
    EXPECT_TRUE(log.has("serial :FT1A2B3C: status 00000000\n"));
    EXPECT_TRUE(log.has("Baud 8\n"));
    EXPECT_EQ(GetPhysComm(d.h), 32);
    COMSERVER *pcs = d.pcs();
    EXPECT_TRUE(pcs->fOpen);
    EXPECT_NE(pcs->hWatchThread, nullptr);
    EXPECT_NE(d.usb()->hFtdi, INVALID_HANDLE_VALUE);
    EXPECT_EQ(pcs->hComm, INVALID_HANDLE_VALUE);  // the transport keeps its own handle
    EXPECT_EQ(GetThreadPriority(pcs->hWatchThread), THREAD_PRIORITY_TIME_CRITICAL);
    // The open lowers the latency timer to 5 ms, so short answers are not held back in the
    // converter for long.
    EXPECT_EQ(d.tree.latency("1-1", 0, "ttyUSB0"), "5");

    // Bytes both ways through the transport.
    EXPECT_EQ(d.usb()->Write(nullptr, "ping", 4), 4);
    EXPECT_EQ(d.pty.read(4, 2000), "ping");
    d.pty.write("pong!");
    // Arriving bytes take a moment to show up in the queue; this polls for up to 200 times 10 ms,
    // and the check below reports a failure if that was not enough.
    for (int i = 0; i < 200 && d.usb()->GetInQueue(nullptr) < 5; ++i) Sleep(10);
    EXPECT_EQ(d.usb()->GetInQueue(nullptr), 5u);
    char buf[8] = {};
    EXPECT_EQ(d.usb()->Read(nullptr, buf, 5), 5);
    EXPECT_STREQ(buf, "pong!");

    // A second port cannot take the same converter.
    HWND other = CreateCommServerWindow(Host(), nullptr);
    // The converter is held exclusively, so this open fails at the provider and leaves the first
    // port as it was.
    EXPECT_EQ(InitComm(other, &s, 1), 0);
    DestroyWindow(other);

    // Close: always 0; the watcher ended and nothing stays open.
    EXPECT_EQ(ExitComm(d.h), 0);
    EXPECT_FALSE(pcs->fOpen);
    EXPECT_EQ(pcs->hWatchThread, nullptr);
    EXPECT_EQ(d.usb()->hFtdi, INVALID_HANDLE_VALUE);
    // Both events are released with the port; a value left here would be a leaked handle once the
    // next open creates new ones.
    EXPECT_EQ(pcs->ovRead.hEvent, nullptr);
    EXPECT_EQ(pcs->ovWrite.hEvent, nullptr);
    // On a closed port the transport calls answer 0 rather than touch the invalid handle.
    EXPECT_EQ(d.usb()->Write(nullptr, "x", 1), 0);
    EXPECT_EQ(d.usb()->Read(nullptr, buf, 1), 0);
    EXPECT_EQ(d.usb()->GetInQueue(nullptr), 0u);
    EXPECT_EQ(ExitComm(d.h), 0);
    // And it opens again.
    EXPECT_EQ(InitComm(d.h, &s, 0), 1);
}

TEST(FtdiTransport, BaudCodesAndTheLineFieldsThatHaveNoEffect) {
    OneDevice d;
    struct Case {
        WORD baud;
        // Codes above 8 have no rate of their own and give 115200, as 9 and 200 show.
        speed_t speed;
    } bauds[] = {{0, B1200}, {2, B4800}, {3, B9600}, {4, B600}, {6, B38400}, {7, B57600},
                 {8, B115200}, {9, B115200}, {200, B115200}};
    for (const Case &c : bauds) {
        RkComSettings s = FtdiSettings(0, c.baud);
        // Data bits, stop bits and parity as the serial transport would read them.
        s.wDataBits = c.baud % 2 ? 0 : 1;
        s.wStopBits = c.baud % 3;
        s.wParity = c.baud % 2;
        ASSERT_EQ(InitComm(d.h, &s, 1), 1) << c.baud;
        termios t{};
        // Both ends of a pseudo-terminal share one set of line settings, so the master shows what
        // the transport set on the slave. It must be read before the port closes.
        ASSERT_EQ(tcgetattr(d.pty.fd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8) << c.baud;
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << c.baud;  // one stop bit
        EXPECT_EQ(t.c_cflag & PARENB, 0u) << c.baud;
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u) << c.baud;
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << c.baud;
        EXPECT_EQ(ExitComm(d.h), 0);
    }
}

TEST(FtdiTransport, ADeviceIndexNotListedFailsTheOpen) {
    OneDevice d;
    LogCapture log;
    RkComSettings s = FtdiSettings(3);
    EXPECT_EQ(InitComm(d.h, &s, 0), 0);
    EXPECT_TRUE(log.has("Open ftdi index 3\n"));
    // The index lookup already fails, so the serial number is empty; 2 is the D2XX status for a
    // device that was not found.
    EXPECT_TRUE(log.has("serial :: status 00000002\n"));
    EXPECT_FALSE(d.pcs()->fOpen);
    EXPECT_EQ(d.pcs()->ovRead.hEvent, nullptr);
    EXPECT_EQ(ExitComm(d.h), 0);
    // Listed but its node is gone: the open fails too, and leaves nothing behind.
    d.tree.setNode("ttyUSB0", "");
    s = FtdiSettings(0);
    EXPECT_EQ(InitComm(d.h, &s, 0), 0);
    EXPECT_FALSE(d.pcs()->fOpen);
    EXPECT_EQ(d.pcs()->ovRead.hEvent, nullptr);
    EXPECT_EQ(d.pcs()->ovWrite.hEvent, nullptr);
    EXPECT_EQ(d.usb()->hFtdi, INVALID_HANDLE_VALUE);
}

TEST(FtdiTransport, AReadThatDoesNotCompleteAtOnceIsCollected) {
    OneDevice d;
    RkComSettings s = FtdiSettings(0);
    ASSERT_EQ(InitComm(d.h, &s, 1), 1);
    d.pty.write("abc");
    for (int i = 0; i < 200 && d.usb()->GetInQueue(nullptr) < 3; ++i) Sleep(10);
    // Ten asked for, three there: the read waits out its time-out and hands over what came.
    char buf[16] = {};
    // A time-out with some bytes in hand counts as a short read: the result is 3, neither 0 nor an
    // error.
    EXPECT_EQ(d.usb()->Read(nullptr, buf, 10), 3);
    EXPECT_STREQ(buf, "abc");
    // Bytes arriving while a read is pending land in that read, the next read is a new one.
    std::thread late([&] {
        Sleep(100);
        d.pty.write("defg");
    });
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(d.usb()->Read(nullptr, buf, 4), 4);
    late.join();
    EXPECT_STREQ(buf, "defg");
    d.pty.write("h");
    for (int i = 0; i < 200 && d.usb()->GetInQueue(nullptr) < 1; ++i) Sleep(10);
    // A request left over from the read before would swallow this byte; getting it shows that the
    // overlapped read was completed and is free again.
    EXPECT_EQ(d.usb()->Read(nullptr, buf, 1), 1);
    EXPECT_EQ(buf[0], 'h');
}

TEST(FtdiTransport, AWriteReportsTheBytesThatWentOut) {
    OneDevice d;
    RkComSettings s = FtdiSettings(0);
    ASSERT_EQ(InitComm(d.h, &s, 1), 1);
    // More than the terminal buffers, and the far end reads only after a while.
    std::string big(64 * 1024, 'w');
    std::string got;
    // The reader waits 500 ms, so the terminal's buffer fills up and the write has to stay pending
    // until someone reads.
    std::thread reader([&] {
        Sleep(500);
        got = d.pty.read(big.size(), 20000);
    });
    // The result must be the full 65536, counted once the bytes are out, not the part that fitted
    // into the buffer at first.
    EXPECT_EQ(d.usb()->Write(nullptr, big.data(), (DWORD)big.size()), (LONG)big.size());
    // The reader thread fills got, so it may be looked at only after the join.
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    // ovWrite is free again: the next write goes out whole.
    EXPECT_EQ(d.usb()->Write(nullptr, "next", 4), 4);
    EXPECT_EQ(d.pty.read(4, 2000), "next");
}

TEST(FtdiTransport, AnIdleOpenPortCostsNoCpu) {
    OneDevice d;
    RkComSettings s = FtdiSettings(0);
    ASSERT_EQ(InitComm(d.h, &s, 1), 1);
    // Lets the open and the start of the watcher finish, so their cost is not measured.
    Sleep(200);
    double c0 = CpuSeconds();
    Sleep(2000);
    // A spinning thread would use close to 2 seconds here; 0.25 allows an eighth of that for
    // ordinary wake-ups.
    EXPECT_LT(CpuSeconds() - c0, 0.25);
    // The far end gone: still no busy loop.
    d.pty.closeMaster();
    c0 = CpuSeconds();
    Sleep(2000);
    EXPECT_LT(CpuSeconds() - c0, 0.25);
    auto t0 = GetTickCount();
    EXPECT_EQ(ExitComm(d.h), 0);
    // The watcher must also notice the close when no more bytes or events can come from the
    // device.
    EXPECT_LT(GetTickCount() - t0, 2500u);
    EXPECT_EQ(d.pcs()->hWatchThread, nullptr);
}

// ---- exchanges with the simulator through an FTDI port ----------------------------------------

namespace {

// Tells the port when a text message is complete. The length is tested first, so an empty buffer
// is not read at index -1.
BOOL CALLBACK EndsWithCr(HWND, WORD cb, LPBYTE buf) { return cb > 0 && buf[cb - 1] == '\r'; }


// The simulator behind a converter's tty; the port window runs on its own thread so that the
// test's thread can block in requests.
struct FtdiLink {
    FtdiTree tree;
    Binding binding{RKFTDI_PROVIDER};
    rksim::Simulator sim;
    HWND h = nullptr;
    HANDLE thread = nullptr;
    // The simulator must have its terminal before the tree can name it, and the mode is set once
    // the port is open. The checks are EXPECT, because ASSERT needs a function that returns void
    // and cannot stand in a constructor.
    explicit FtdiLink(rksim::Config cfg, WORD mode = 1) : sim(cfg) {
        sim.open_pty();
        sim.start();
        tree.addUsb("1-1", "0403", "FTSIM001", "FT232R USB UART", {{"ttyUSB0", sim.slave_path()}});
        EXPECT_EQ(RkCreateComWnd(&h, &thread), 1);
        RkComSettings s = FtdiSettings(0);
        EXPECT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 1);
        SetLogComm(h, mode, 0);
    }
    // Closing the window ends its thread; waiting for that comes before the simulator stops and
    // before the members go, so the library is not unloaded under a running port.
    ~FtdiLink() {
        SendMessageA(h, WM_CLOSE, 0, 0);
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
        sim.stop();
    }
    // The caller sizes answer beforehand: its size is the room offered. The result is the length
    // of the answer, or -1 when the exchange failed; the vector is not shortened to it.
    LONG request(const rksim::Bytes &req, rksim::Bytes &answer, DWORD timeOut = 3000) {
        return RkSimpleDataGet2(h, 0, req.data(), (DWORD)req.size(), answer.data(), (DWORD)answer.size(), timeOut,
                                nullptr, 0);
    }
};


}  // namespace

TEST(FtdiExchange, TextMessagesWithTheSimulator) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    rksim::Config cfg;
    cfg.personality = rksim::Personality::Text;
    cfg.text.answers["ID?"] = "RKSIM,1.0";
    cfg.text.answers["VAL?"] = "VAL=42";
    // "RKSIM,1.0" and its CR make 10 bytes, so the answer comes in several pieces with pauses
    // between them; the port must join them and report one message.
    cfg.text.piece_size = 3;
    cfg.text.piece_pause_ms = 20;
    rksim::Simulator sim(cfg);
    sim.open_pty();
    sim.start();
    tree.addUsb("1-1", "0403", "FTSIM001", "FT232R USB UART", {{"ttyUSB0", sim.slave_path()}});
    Client client;
    ComServerParams params{client.hwnd(), EndsWithCr};
    HWND h = CreateCommServerWindow(Host(), &params);
    RkComSettings s = FtdiSettings(0);
    ASSERT_EQ(InitComm(h, &s, 1), 1);
    SetLogComm(h, 0, 0);
    for (auto [cmd, answer] : {std::pair<std::string, std::string>{"ID?\r", "RKSIM,1.0\r"}, {"VAL?\r", "VAL=42\r"}}) {
        // Forgets the messages of the round before, so the count below belongs to this command
        // alone.
        client.clear();
        ASSERT_EQ(RKLogTransmitFn(h, reinterpret_cast<const BYTE *>(cmd.data()), (WORD)cmd.size()), 1);
        ASSERT_TRUE(client.waitFor(CSM_TEXT_DONE, 5000)) << cmd;
        // The port window lives on this thread, so messages arrive only while it pumps. The
        // condition is false throughout, which keeps it pumping for the full 100 ms to catch a
        // second report.
        Client::pump(100, [] { return false; });
        EXPECT_EQ(client.count(CSM_TEXT_DONE), 1) << cmd;
        // Zeroed and far longer than the answers, so the received bytes end as a C string.
        BYTE r[400] = {};
        RKCopyReceipt(h, 400, r);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r)), answer);
    }
    EXPECT_EQ(ExitComm(h), 0);
    DestroyWindow(h);
    sim.stop();
}

TEST(FtdiExchange, FramedRequestsAndAnswersOfSeveralSizes) {
    FtdiLink l(FramedSim(SizedAnswers()));
    size_t sizes[] = {2, 3, 120, 121, 240, 5000};
    for (size_t reqSize : sizes)
        for (size_t ansSize : sizes) {
            rksim::Bytes req = Pattern(reqSize, (unsigned)(reqSize * 7 + ansSize));
            // The first two bytes ask the simulator for the answer's length, high byte first: 5000
            // is 0x1388 and goes out as 0x13, 0x88. This is why the smallest request has 2 bytes.
            req[0] = (BYTE)(ansSize >> 8);
            req[1] = (BYTE)ansSize;
            rksim::Bytes answer(6000);
            ASSERT_EQ(l.request(req, answer), (LONG)ansSize) << reqSize << " " << ansSize;
            EXPECT_EQ(rksim::Bytes(answer.begin(), answer.begin() + ansSize), rksim::seeded_bytes(req, ansSize));
            // Checks the other direction as well: the simulator must have received the request
            // byte for byte.
            EXPECT_EQ(l.sim.last_request(), req);
        }
}

TEST(FtdiExchange, NoiseGivesExactAnswersOrFailuresNeverWrongOnes) {
    FtdiLink l(NoisyFramedSim(4242));
    const int requests = 40;
    int ok = RunNoisyRequests(
        requests, 4 * 1024, 99,
        [&](const rksim::Bytes &req, rksim::Bytes &answer, DWORD timeOut) { return l.request(req, answer, timeOut); },
        [&] { FlushQueues(l.h); });
    // Noise may make requests fail, so a quarter is enough: 10 of the 40. The floor keeps a port
    // that fails every request from passing.
    EXPECT_GE(ok, requests / 4);
}

TEST(FtdiExchange, ADeviceThatDisappearsMidExchange) {
    rksim::Config cfg = FramedSim(rksim::answers::seeded(3000));
    cfg.stall.frame_index = 5;
    cfg.stall.after_bytes = 20;
    // The simulator goes away after 20 bytes of the frame with index 5, in the middle of an answer
    // of 3000 bytes.
    cfg.stall.die = true;
    FtdiLink l(cfg);
    rksim::Bytes answer(4000);
    auto t0 = GetTickCount();
    EXPECT_EQ(l.request({1}, answer, 1500), -1);
    // The request may take its own 1500 ms and 3 seconds more; beyond that it would count as
    // hanging on the dead device.
    EXPECT_LT(GetTickCount() - t0, 1500u + 3000u);
    // The watcher lives on while the device is gone, without spinning.
    COMSERVER *pcs = FindComServer(l.h);
    ASSERT_NE(pcs->hWatchThread, nullptr);
    // A wait of 0 ms that times out means the thread is still running.
    EXPECT_EQ(WaitForSingleObject(pcs->hWatchThread, 0), (DWORD)WAIT_TIMEOUT);
    double c0 = CpuSeconds();
    Sleep(1000);
    EXPECT_LT(CpuSeconds() - c0, 0.25);
    // A further request on the dead device must fail as well, not block or return leftovers of the
    // first answer.
    EXPECT_EQ(l.request({2}, answer, 500), -1);
    t0 = GetTickCount();
    // Sent as a message, so the close runs on the window's own thread while this one waits for the
    // result.
    EXPECT_EQ(SendMessageA(l.h, CSM_EXITCOMM, 0, 0), 0);
    EXPECT_LT(GetTickCount() - t0, 2500u);
    EXPECT_EQ(pcs->hWatchThread, nullptr);

    // The converter comes back (on a new terminal): the same port opens and works again.
    rksim::Simulator again(FramedSim(rksim::answers::seeded(300)));
    again.open_pty();
    again.start();
    // The tty keeps its name and its place in the list and only leads to a new terminal, so index
    // 0 finds it again.
    l.tree.setNode("ttyUSB0", again.slave_path());
    RkComSettings s = FtdiSettings(0);
    ASSERT_EQ(SendMessageA(l.h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 1);
    // The mode is set again after the reopen, as in the constructor of FtdiLink.
    SetLogComm(l.h, 1, 0);
    EXPECT_EQ(l.request({7, 7}, answer, 3000), 300);
    EXPECT_EQ(rksim::Bytes(answer.begin(), answer.begin() + 300), rksim::seeded_bytes({7, 7}, 300));
    EXPECT_EQ(SendMessageA(l.h, CSM_EXITCOMM, 0, 0), 0);
    again.stop();
}

// The transport opens a converter by the serial number listed for its index. Where several
// converters are listed with one serial number (clones, serial numbers alike in their first
// 15 characters, none at all), that number names none of them: the open fails rather than
// reaching another converter than the index asked for.
TEST(FtdiTransport, ASerialNumberSeveralConvertersShareOpensNone) {
    FtdiTree tree;
    Binding b(RKFTDI_PROVIDER);
    Pty p0, p1, p2, p3, p4;
    tree.addUsb("1-1", "0403", "CLONE", "Same 0", {{"ttyUSB0", p0.slave()}});
    tree.addUsb("1-2", "0403", "CLONE", "Same 1", {{"ttyUSB1", p1.slave()}});
    // Cut to 15 characters, this serial number and the next both become LONGSERIAL01234, although
    // they differ in full.
    tree.addUsb("1-3", "0403", "LONGSERIAL0123456A", "Long A", {{"ttyUSB2", p2.slave()}});
    tree.addUsb("1-4", "0403", "LONGSERIAL0123456B", "Long B", {{"ttyUSB3", p3.slave()}});
    tree.addUsb("1-5", "0403", "FTUNIQUE", "Alone", {{"ttyUSB4", p4.slave()}});
    Client client;
    ComServerParams params{client.hwnd(), nullptr};
    HWND h = CreateCommServerWindow(Host(), &params);
    Pty *ptys[] = {&p0, &p1, &p2, &p3, &p4};
    for (WORD index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        RkComSettings s = FtdiSettings(index);
        bool alone = index == 4;
        ASSERT_EQ(InitComm(h, &s, 0), alone ? 1 : 0);
        if (alone) EXPECT_EQ(FindComServer(h)->pTransport->Write(nullptr, "here", 4), 4);
        EXPECT_EQ(ExitComm(h), 0);
        // All five terminals are read after every attempt, so a byte that reached the wrong
        // converter would show. Where "here" is due the read may take 2 seconds; 50 ms is enough
        // to see silence.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ptys[i]->read(4, i == index && alone ? 2000 : 50), i == index && alone ? "here" : "");
    }
    DestroyWindow(h);
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;
    // The provider refuses the shared name itself, so a caller that does not go through the
    // transport is held to the same rule.
    EXPECT_EQ(ftdiLib.FT_W32_CreateFile("CLONE", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr),
              INVALID_HANDLE_VALUE);
    // 52 is ERROR_DUP_NAME, which tells this refusal from an unknown serial number.
    EXPECT_EQ(GetLastError(), 52u);
}

namespace {
// Runs op on a thread of its own; when it has not ended within ms, unblock() frees it (the
// test plays the other end of what it waits on) so that the test can end. True when op ended
// by itself in time.
bool EndsWithin(int ms, const std::function<void()> &op, const std::function<void()> &unblock) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        op();
        done = true;
    });
    for (int i = 0; i < ms / 10 && !done; ++i) Sleep(10);
    bool inTime = done;
    if (!inTime) unblock();
    t.join();
    return inTime;
}

// Opens and closes the other end of a FIFO, which ends a read or an open waiting on it.
void Unblock(const std::string &fifo, int flags) {
    int fd = open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
}
}  // namespace

// Converters as a hostile tree shows them: a serial number with a NUL in it that reads as
// another converter's, attributes that are FIFOs or endless devices, a device outside the
// root whose folder name begins with the root's. Each listing and open ends, within a bound
// far above what it takes, and never reaches another converter than the one named.
TEST(FtdiProvider, AHostileTreeNeitherHoldsTheListNorOpensAnotherConverter) {
    struct Case {
        const char *name;
        std::function<void(FtdiTree &, Pty &, Pty &)> setup;
        std::string fifo;    // set by setup: the FIFO that op may wait on
        int unblockFlags;    // how to free op from it
        bool listing;        // op lists (else it opens index 0 and 1 in turn)
        std::string want;
    };
    Case cases[] = {
        {"serial with a NUL",
         [](FtdiTree &t, Pty &a, Pty &b) {
             t.addUsb("1-1", "0403", std::string("AB\0CD", 5), "Nul", {{"ttyUSB0", a.slave()}});
             t.addUsb("1-2", "0403", "AB", "Plain", {{"ttyUSB1", b.slave()}});
         },
         "", 0, false, "index 0: 0, index 1: 0, bytes at 0: '', at 1: ''"},
        {"FIFO as serial",
         [](FtdiTree &t, Pty &a, Pty &) { t.addUsb("1-1", "0403", "FIFO", "Fifo", {{"ttyUSB0", a.slave()}}); },
         "serial", O_WRONLY, true, "1 listed, serial ''"},
        {"/dev/zero as serial",
         [](FtdiTree &t, Pty &a, Pty &) {
             t.addUsb("1-1", "0403", "ZERO", "Zero", {{"ttyUSB0", a.slave()}});
             t.linkAt("/dev/zero", t.usbDir("1-1") + "/serial");
         },
         "", 0, true, "1 listed, serial ''"},
        {"FIFO as latency_timer",
         [](FtdiTree &t, Pty &a, Pty &b) {
             t.addUsb("1-1", "0403", "LATFIFO", "Fifo", {{"ttyUSB0", a.slave()}});
             t.addUsb("1-2", "0403", "OTHER", "Other", {{"ttyUSB1", b.slave()}});
         },
         "latency", O_RDONLY, false, "index 0: 1, index 1: 1, bytes at 0: 'here', at 1: 'here'"},
        {"device beside the root",
         [](FtdiTree &t, Pty &a, Pty &) {
             t.addUsb("1-1", "0403", "INSIDE", "Inside", {{"ttyUSB0", a.slave()}});
             t.addOutside("ttyUSB1");
         },
         "", 0, true, "1 listed, serial 'INSIDE'"},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        FtdiTree tree;
        Binding b(RKFTDI_PROVIDER);
        Pty p0, p1;
        k.setup(tree, p0, p1);
        std::string fifo;
        if (k.fifo == "serial") fifo = tree.usbDir("1-1") + "/serial";
        if (k.fifo == "latency") fifo = tree.portDir("1-1", 0, "ttyUSB0") + "/latency_timer";
        if (!fifo.empty()) tree.fifoAt(fifo);
        std::string got;
        auto op = [&] {
            if (k.listing) {
                Collector c;
                RkUsbEnumClients(nullptr, Collect, reinterpret_cast<DWORD_PTR>(&c));
                got = std::to_string(c.seen.size()) + " listed, serial '" + (c.seen.empty() ? "" : c.seen[0].serial) + "'";
                return;
            }
            Client client;
            ComServerParams params{client.hwnd(), nullptr};
            HWND h = CreateCommServerWindow(Host(), &params);
            std::string opened, bytes;
            Pty *ptys[] = {&p0, &p1};
            for (WORD index = 0; index < 2; ++index) {
                RkComSettings s = FtdiSettings(index);
                WORD r = InitComm(h, &s, 1);
                if (r == 1) FindComServer(h)->pTransport->Write(nullptr, "here", 4);
                ExitComm(h);
                opened += "index " + std::to_string(index) + ": " + std::to_string(r) + ", ";
                for (int i = 0; i < 2; ++i)
                    if (i == index) bytes += "at " + std::to_string(i) + ": '" + ptys[i]->read(4, r == 1 ? 2000 : 50) + "', ";
            }
            DestroyWindow(h);
            got = opened + "bytes " + bytes.substr(0, bytes.size() - 2);
        };
        EXPECT_TRUE(EndsWithin(10000, op, [&] { Unblock(fifo, k.unblockFlags); }));
        EXPECT_EQ(got, k.want);
    }
}

// A poll waits for the answer on the line. With our provider it holds the input and waits in
// its own thread; with a library that has only D2XX's calls it waits with a one-byte read
// that the comm time-outs end, and that byte leads the answer. Either way the answer reaches
// the poll whole, the window's thread takes none of it, and a message after the polls still
// reaches the window.
TEST(FtdiExchange, PollsWaitForTheAnswerWithEitherLibrary) {
    struct Case {
        const char *lib;
        bool ownWait;
    } cases[] = {{RKFTDI_PROVIDER, true}, {RKFTDI_D2XX_ONLY, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lib);
        FtdiTree tree;
        Binding b(c.lib);
        ASSERT_TRUE(ftdiLib.Complete());
        EXPECT_EQ(ftdiLib.WaitInput != nullptr, c.ownWait);
        EXPECT_EQ(ftdiLib.HoldInput != nullptr, c.ownWait);
        rksim::Config cfg;
        cfg.personality = rksim::Personality::Text;
        cfg.text.answers["ID?"] = "RKSIM,1.0";
        cfg.text.answers["VAL?"] = "VAL=42";
        cfg.text.piece_size = 4;  // the answer comes in pieces: the poll waits more than once
        cfg.text.piece_pause_ms = 30;
        rksim::Simulator sim(cfg);
        sim.open_pty();
        sim.start();
        tree.addUsb("1-1", "0403", "FTSIM001", "FT232R USB UART", {{"ttyUSB0", sim.slave_path()}});
        std::atomic<HWND> port{nullptr};
        std::atomic<int> texts{0};
        std::atomic<bool> stop{false};
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::thread windowThread([&] {
            Client client;
            ComServerParams params{client.hwnd(), EndsWithCr};
            HWND h = CreateCommServerWindow(Host(), &params);
            RkComSettings s = FtdiSettings(0);
            EXPECT_EQ(InitComm(h, &s, 1), 1);
            SetLogComm(h, 0, 0);
            port = h;
            SetEvent(ready);
            Client::pump(1000000, [&] {
                texts = client.count(CSM_TEXT_DONE);
                return stop.load();
            });
            ExitComm(h);
            DestroyWindow(h);
        });
        ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
        HWND h = port;
        SetPollTimeOut(h, 3000);
        for (int i = 0; i < 10; ++i) {
            BYTE dest[64] = {};
            ASSERT_EQ(RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>("ID?\r"), 4, dest, 10), 10) << i;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), 10), "RKSIM,1.0\r") << i;
        }
        Sleep(100);
        EXPECT_EQ(texts.load(), 0);  // the window's thread took no byte of the polls' answers
        ASSERT_EQ(RKLogTransmitFn(h, reinterpret_cast<const BYTE *>("VAL?\r"), 5), 1);
        for (int i = 0; i < 500 && texts.load() == 0; ++i) Sleep(10);
        EXPECT_EQ(texts.load(), 1);
        stop = true;
        PostMessageA(h, WM_NULL, 0, 0);
        windowThread.join();
        CloseHandle(ready);
        sim.stop();
    }
}

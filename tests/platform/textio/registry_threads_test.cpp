// The registry view shared by threads while it is reloaded under them.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

const char kKey[] = "Software\\Quendal\\pelmira\\rkcom";

// Four readers open, query and close the same key while the main thread reloads. They count
// failures in an atomic, which is checked once after the join.
TEST(RegistryThreads, ConcurrentReadersAndReloads) {
    TempDir dir;
    setenv("RKCOM_REGISTRY",
           dir.write("rkcom.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"
                                  "\"Prio\"=dword:00000002\r\n")
               .c_str(),
           1);
    RkpRegistryReload();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                ++reads;
                HKEY k = nullptr;
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                // The query uses cb as both input and output, so it must go back to the buffer
                // size on each pass.
                DWORD v = 0, cb = sizeof v;
                if (RegQueryValueExA(k, "Prio", nullptr, nullptr, reinterpret_cast<BYTE *>(&v),
                                     &cb) != ERROR_SUCCESS ||
                    v != 2)
                    ++failures;
                if (RegCloseKey(k) != ERROR_SUCCESS) ++failures;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        RkpRegistryReload();
        std::this_thread::yield();
    }
    while (reads.load() < 400) std::this_thread::yield();
    // At least 400 passes have begun by now, even if the 200 reloads ended first; failed opens
    // count as reads too, so they cannot hold up the wait.
    stop = true;
    for (auto &th : readers) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The readers are joined first, so none of them is running while the environment changes.
    unsetenv("RKCOM_REGISTRY");
    RkpRegistryReload();
}

}  // namespace

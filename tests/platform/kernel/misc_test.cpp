// Last error, tick count, global memory, modules, debugger output, interlocked calls.
#include "common.h"

#include <dlfcn.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

using namespace kt;

// The new thread must start with last error 0 rather than inherit 1234, and the 5 it stores must
// not reach the main thread.
TEST(LastError, PerThread) {
    SetLastError(1234);
    std::atomic<DWORD> inThread{0xDEAD};
    std::thread t([&] {
        inThread = GetLastError();
        SetLastError(5);
    });
    t.join();
    EXPECT_EQ(inThread.load(), 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Tick, MonotonicMillisecondsThatWrap) {
    DWORD a = GetTickCount();
    Sleep(120);
    DWORD b = GetTickCount();
    EXPECT_GE(b - a, 110u);
    EXPECT_LT(b - a, 2000u);
    // Just before the 32-bit wrap: differences stay right in unsigned arithmetic.
    RkpSetTickOffset(0u - GetTickCount() - 60u);
    DWORD before = GetTickCount();
    EXPECT_GT(before, 0xFFFFFF00u);
    Sleep(120);
    DWORD after = GetTickCount();
    EXPECT_LT(after, 0x1000u) << "wrapped";
    EXPECT_GE(after - before, 110u);
    EXPECT_LT(after - before, 2000u);
    RkpSetTickOffset(0);
    EXPECT_GE(GetTickCount64(), ULONGLONG(GetTickCount()));
}

TEST(GlobalMemory, FixedAndMoveable) {
    // GPTR asks for fixed, zeroed memory, so the handle is the data pointer itself and can be read
    // without a lock.
    HGLOBAL f = GlobalAlloc(GPTR, 64);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GlobalLock(f), f) << "fixed memory is its own handle";
    for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char *>(f)[i], 0);
    EXPECT_EQ(GlobalSize(f), 64u);
    EXPECT_EQ(GlobalFree(f), nullptr);
    SetLastError(0);
    EXPECT_EQ(GlobalFree(f), f) << "a second free fails and returns the handle";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalSize(f), 0u);
    EXPECT_EQ(GlobalLock(f), nullptr);

    // GHND asks for moveable, zeroed memory. The handle differs from the data address, which has
    // to come from GlobalLock.
    HGLOBAL m = GlobalAlloc(GHND, 10);
    ASSERT_NE(m, nullptr);
    auto *p = static_cast<char *>(GlobalLock(m));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(static_cast<void *>(p), m);
    strcpy(p, "data");
    EXPECT_EQ(static_cast<char *>(GlobalLock(m)), p);
    EXPECT_EQ(GlobalFlags(m) & GMEM_LOCKCOUNT, 2u);
    EXPECT_EQ(GlobalHandle(p), m);
    // With two locks held, the first unlock leaves one and returns TRUE. The second reaches zero
    // and returns FALSE with NO_ERROR, while a third returns FALSE with ERROR_NOT_LOCKED. FALSE
    // alone is ambiguous, so the 99 stored in between proves that the call itself wrote NO_ERROR.
    EXPECT_TRUE(GlobalUnlock(m)) << "still locked once";
    SetLastError(99);
    EXPECT_FALSE(GlobalUnlock(m));
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
    EXPECT_FALSE(GlobalUnlock(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));
    // The lock count is zero here, so the data may move. The old p is stale until the block is
    // locked again, and GMEM_ZEROINIT clears the bytes added beyond the first 10.
    HGLOBAL m2 = GlobalReAlloc(m, 4096, GMEM_MOVEABLE | GMEM_ZEROINIT);
    EXPECT_EQ(m2, m) << "a moveable block keeps its handle";
    p = static_cast<char *>(GlobalLock(m));
    EXPECT_STREQ(p, "data");
    EXPECT_EQ(p[4095], 0);
    EXPECT_EQ(GlobalSize(m), 4096u);
    // The refused call must leave the block intact, since m is still unlocked and freed below.
    EXPECT_EQ(GlobalReAlloc(m, 8192, 0), nullptr) << "a locked block does not move";
    GlobalUnlock(m);
    EXPECT_EQ(GlobalFree(m), nullptr);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(GlobalLock((HGLOBAL)&m), nullptr) << "not a global block";
}

TEST(Modules, DlopenBackedLibraries) {
    HMODULE libm = LoadLibraryA("libm.so.6");
    ASSERT_NE(libm, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(reinterpret_cast<void *>(GetProcAddress(libm, "cos")));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(libm, "no_such_function_here"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    // An ordinal is a small integer carried in the pointer argument, so it must be refused before
    // it is read as a string.
    EXPECT_EQ(GetProcAddress(libm, MAKEINTRESOURCEA(3)), nullptr);
    EXPECT_EQ(LoadLibraryA("libm.so.6"), libm) << "one module, counted twice";
    EXPECT_TRUE(FreeLibrary(libm));
    EXPECT_TRUE(FreeLibrary(libm));
    EXPECT_FALSE(FreeLibrary(libm));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("no-such-library-anywhere.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleA("not-loaded.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    char path[512];
    EXPECT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);

    // A loaded object's base address is a module handle as well.
    Dl_info info{};
    ASSERT_TRUE(dladdr(reinterpret_cast<void *>(&GetTickCount), &info));
    HMODULE self = static_cast<HMODULE>(info.dli_fbase);
    ASSERT_GT(GetModuleFileNameA(self, path, sizeof path), 0u);
    EXPECT_NE(strstr(path, "rkplatform"), nullptr) << path;
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(self, "GetTickCount")), reinterpret_cast<void *>(&GetTickCount));
    // An address inside the object is not enough: only the exact base counts as a handle.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(static_cast<char *>(info.dli_fbase) + 16), path, sizeof path), 0u);
}

namespace {
std::string g_debug;
void debugHook(const char *s) { g_debug += s; }
}  // namespace

TEST(DebugOutput, HookTakesTheText) {
    RkpSetDebugOutputHook(debugHook);
    OutputDebugStringA("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.\n");
    // Wide text reaches the hook as UTF-8, so U+00E4 arrives as the bytes C3 A4.
    OutputDebugStringW(L"Closing TAPI \u00e4\n");
    OutputDebugStringA(nullptr);
    RkpSetDebugOutputHook(nullptr);
    OutputDebugStringA("not captured\n");
    EXPECT_EQ(g_debug,
              "ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.\n"
              "Closing TAPI \xc3\xa4\n");
}

TEST(DebugOutput, StderrOnlyWhenAsked) {
    unsetenv("RKCOM_DEBUGGER_OUT");
    testing::internal::CaptureStderr();
    OutputDebugStringA("quiet\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The variable is set after a call that found it missing, so the library must not keep the
    // earlier answer.
    setenv("RKCOM_DEBUGGER_OUT", "1", 1);
    testing::internal::CaptureStderr();
    OutputDebugStringA("loud\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loud\n");
    unsetenv("RKCOM_DEBUGGER_OUT");
}

TEST(Interlocked, Operations) {
    volatile LONG v = 5;
    // Increment and decrement return the new value; the exchange and add calls return the old one.
    // v runs 5, 6, 5, 9, 9, 1, 11.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9) << "no exchange when the comparand differs";
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
    EXPECT_EQ(v, 11);
}

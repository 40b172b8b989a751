// Last error, tick count, Sleep, global memory, modules and debugger output.
#include "kobj.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace {
// Each thread has its own value, 0 until that thread first sets one. A success path that doesn't
// call SetLastError leaves the earlier value in place.
thread_local DWORD lastError = 0;
std::atomic<DWORD> tickOffset{0};
std::atomic<RKP_DEBUG_OUTPUT_HOOK> debugHook{nullptr};

// Both parts are cut to whole milliseconds: 5 s and 1,999,999 ns give 5001. The monotonic clock is
// used because setting the wall clock does not make it jump.
ULONGLONG monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ULONGLONG(ts.tv_sec) * 1000u + ULONGLONG(ts.tv_nsec) / 1000000u;
}

// ---- global memory ----
// GMEM_FIXED blocks are their own handle; GMEM_MOVEABLE blocks get a handle of their
// own (a small heap cell) so that the data can move while unlocked.
struct GlobalBlock {
    // For a fixed block this address is also the key in byHandle; for a moveable one the key is
    // the address of its cell.
    void *data;
    // The size as requested, so it can be 0 although one byte was allocated.
    SIZE_T size;
    UINT flags;
    // Counts only for moveable blocks; it stays 0 for fixed ones.
    UINT locks;
};
struct GlobalHeap {
    // Guards both maps, which must change together: a moveable block has an entry in each, a fixed
    // block only in byHandle.
    std::mutex lock;
    std::unordered_map<uintptr_t, GlobalBlock> byHandle;
    std::unordered_map<uintptr_t, uintptr_t> moveableData;  // data pointer -> handle
};
GlobalHeap &gheap() {
    // Never deleted, so threads still running during process exit can go on using the heap.
    static auto *h = new GlobalHeap;
    return *h;
}
// The block behind a global memory handle (h.lock held); null, with
// ERROR_INVALID_HANDLE, when the handle names none.
GlobalBlock *findBlock(GlobalHeap &h, HGLOBAL hMem) {
    // The returned pointer leads into the map. It holds only until that entry is erased or the
    // lock is released.
    auto it = h.byHandle.find(reinterpret_cast<uintptr_t>(hMem));
    if (it == h.byHandle.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// ---- modules ----
struct Module {
    std::string name;  // as loaded, or the module's file name
    // Null for a module that was only registered by name. FreeLibrary refuses such entries, so
    // they stay for the life of the process.
    void *dl = nullptr;
    int refs = 1;
};
struct Modules {
    std::mutex lock;
    std::map<uintptr_t, Module> byHandle;
    // Handles made here are plain numbers 0x10000 apart (0x10000000, 0x10010000, ...) and are not
    // reused after FreeLibrary.
    uintptr_t next = 0x10000000;
};
Modules &modules() {
    static auto *m = new Modules;
    return *m;
}
HMODULE exeModule() { return reinterpret_cast<HMODULE>(uintptr_t(0x00400000)); }

// A shared object's load address serves as its module handle too, as on Windows:
// the file name of the object loaded there, or "".
std::string loadedObjectAt(HMODULE h) {
    // dladdr succeeds for an address anywhere inside a loaded object, so the base must equal the
    // handle exactly. Otherwise a function's address would pass for a module.
    Dl_info info;
    if (h && dladdr(reinterpret_cast<void *>(h), &info) && info.dli_fbase == reinterpret_cast<void *>(h) &&
        info.dli_fname)
        return info.dli_fname;
    return std::string();
}

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a signed char gives for
    // bytes above 0x7F.
    for (auto &c : s) c = char(std::tolower((unsigned char)c));
    return s;
}
std::string baseName(const std::string &p) {
    // Accepts both separators, so "a/b\c.dll" gives "c.dll"; a name without any comes back whole.
    auto pos = p.find_last_of("/\\");
    return pos == std::string::npos ? p : p.substr(pos + 1);
}
}  // namespace

namespace rkp {
void debugOnce(const char *key, const char *text) {
    static auto *seen = new std::set<std::string>;
    static auto *m = new std::mutex;
    {
        std::lock_guard<std::mutex> g(*m);
        // insert reports false for a key already seen. A null key counts as the empty string, so
        // all null keys share one report.
        if (!seen->insert(key ? key : "").second) return;
    }
    // Called after the lock is dropped, because the output hook may itself end up in debugOnce and
    // would deadlock on this mutex.
    OutputDebugStringA(text);
}
}  // namespace rkp

RKP_BEGIN_DECLS

RKP_API DWORD WINAPI GetLastError(void) { return lastError; }
RKP_API void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

// Wraps at 2^32 ms, about 49.7 days, while the 64-bit count keeps the carry. At 4294967290 ms with
// an offset of 10, this returns 4 and GetTickCount64 returns 4294967300.
RKP_API DWORD WINAPI GetTickCount(void) { return DWORD(monotonicMs()) + tickOffset.load(); }
RKP_API ULONGLONG WINAPI GetTickCount64(void) { return monotonicMs() + tickOffset.load(); }
RKP_API void RkpSetTickOffset(DWORD offset) { tickOffset.store(offset); }

RKP_API void WINAPI Sleep(DWORD dwMilliseconds) {
    using namespace rkp;
    ThreadObj &self = currentThread();
    std::unique_lock<std::mutex> lk(engineLock());
    // Comes before the zero check, so even Sleep(0) holds a suspended thread here.
    parkIfSuspended(lk, self);
    if (dwMilliseconds == 0) {
        // The engine lock must go before the yield, or the threads given the processor could block
        // on it.
        lk.unlock();
        sched_yield();
        return;
    }
    // Sleep(INFINITE) never returns, as on Windows; the thread counts as blocked.
    std::condition_variable cv;
    // The condition variable is local and no other code here notifies it, so only the deadline or
    // a stray wake-up ends a wait. Hence both waits sit in loops.
    if (dwMilliseconds == INFINITE) {
        for (;;) blockedWait(lk, cv, nullptr);
    }
    // The deadline is fixed once, so early wake-ups do not lengthen the sleep. It is taken after
    // any parking above, so that time does not count towards it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    while (std::chrono::steady_clock::now() < until) blockedWait(lk, cv, &until);
}

RKP_API HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    // At least one byte is requested, because malloc(0) may return null and would look like a
    // failure. The recorded size still says 0.
    void *data = (uFlags & GMEM_ZEROINIT) ? calloc(1, dwBytes ? dwBytes : 1) : malloc(dwBytes ? dwBytes : 1);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    if (uFlags & GMEM_MOVEABLE) {
        // The cell's address is the handle and its content is the current data address.
        // GlobalReAlloc can then move the data and rewrite the cell while the caller's handle
        // stays the same.
        auto *cell = static_cast<uintptr_t *>(malloc(sizeof(uintptr_t)));
        if (!cell) {
            free(data);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        uintptr_t handle = reinterpret_cast<uintptr_t>(cell);
        *cell = reinterpret_cast<uintptr_t>(data);
        h.byHandle[handle] = GlobalBlock{data, dwBytes, uFlags, 0};
        h.moveableData[reinterpret_cast<uintptr_t>(data)] = handle;
        return reinterpret_cast<HGLOBAL>(handle);
    }
    h.byHandle[reinterpret_cast<uintptr_t>(data)] = GlobalBlock{data, dwBytes, uFlags, 0};
    return data;
}

RKP_API LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    GlobalBlock *blk = findBlock(h, hMem);
    if (!blk) return nullptr;
    // The count stops at GMEM_LOCKCOUNT, the largest value GlobalFlags can report; further locks
    // still return the pointer.
    if ((blk->flags & GMEM_MOVEABLE) && blk->locks < GMEM_LOCKCOUNT) ++blk->locks;
    return blk->data;
}

RKP_API BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    GlobalBlock *blk = findBlock(h, hMem);
    if (!blk) return FALSE;
    GlobalBlock &b = *blk;
    if (!(b.flags & GMEM_MOVEABLE)) return TRUE;  // fixed memory has no lock count
    if (b.locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    // The last unlock returns FALSE with NO_ERROR, which tells it from the ERROR_NOT_LOCKED case.
    // After two locks, the first unlock gives TRUE (count 1) and the second FALSE (count 0).
    if (--b.locks > 0) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

RKP_API HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (!hMem) return nullptr;
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    GlobalBlock *blk = findBlock(h, hMem);
    // Failure is reported by handing the handle back; null means success, also for a null
    // argument.
    if (!blk) return hMem;
    // A copy, because blk points into the entry erased next while the data pointer and flags are
    // still needed. The lock count is not consulted, so a locked block is freed too.
    GlobalBlock b = *blk;
    h.byHandle.erase(reinterpret_cast<uintptr_t>(hMem));
    if (b.flags & GMEM_MOVEABLE) {
        h.moveableData.erase(reinterpret_cast<uintptr_t>(b.data));
        free(hMem);
    }
    free(b.data);
    return nullptr;
}

RKP_API SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    GlobalBlock *blk = findBlock(h, hMem);
    if (!blk) return 0;
    return blk->size;
}

RKP_API UINT WINAPI GlobalFlags(HGLOBAL hMem) {
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    GlobalBlock *blk = findBlock(h, hMem);
    if (!blk) return GMEM_INVALID_HANDLE;
    // Only the lock count is reported, not the allocation flags; a fixed block gives 0.
    return blk->locks & GMEM_LOCKCOUNT;
}

RKP_API HGLOBAL WINAPI GlobalHandle(LPCVOID pMem) {
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    uintptr_t p = reinterpret_cast<uintptr_t>(pMem);
    // Only the exact start of a block is found, not an address inside it. Moveable data maps to
    // its cell; a fixed block is its own handle and is found in byHandle.
    auto m = h.moveableData.find(p);
    if (m != h.moveableData.end()) return reinterpret_cast<HGLOBAL>(m->second);
    if (h.byHandle.count(p)) return const_cast<LPVOID>(pMem);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

RKP_API HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
    GlobalHeap &h = gheap();
    std::lock_guard<std::mutex> g(h.lock);
    GlobalBlock *blk = findBlock(h, hMem);
    if (!blk) return nullptr;
    GlobalBlock &b = *blk;
    if (uFlags & GMEM_MODIFY) return hMem;  // attributes only; nothing to change here
    bool moveable = b.flags & GMEM_MOVEABLE;
    // A fixed block moves only when the caller allows it; a locked moveable block
    // does not move at all.
    bool mayMove = moveable ? b.locks == 0 : (uFlags & GMEM_MOVEABLE) != 0;
    // Shrinking in place only lowers the recorded size. A locked block cut from 100 to 40 bytes
    // cannot then grow to 80 until unlocked, since the check goes by the recorded 40.
    if (!mayMove && dwBytes > b.size) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *data = b.data;
    if (mayMove) {
        // When realloc fails the old block is untouched, and no map has changed yet, so the
        // caller's handle still works.
        data = realloc(b.data, dwBytes ? dwBytes : 1);
        if (!data) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    // Clears only what lies past the old recorded size: growing from 10 to 16 bytes zeroes offsets
    // 10 to 15.
    if ((uFlags & GMEM_ZEROINIT) && dwBytes > b.size)
        memset(static_cast<char *>(data) + b.size, 0, dwBytes - b.size);
    // Built before the maps change, because b refers to the entry that the fixed case erases
    // below.
    GlobalBlock nb{data, dwBytes, b.flags, b.locks};
    if (moveable) {
        h.moveableData.erase(reinterpret_cast<uintptr_t>(b.data));
        h.moveableData[reinterpret_cast<uintptr_t>(data)] = reinterpret_cast<uintptr_t>(hMem);
        *static_cast<uintptr_t *>(hMem) = reinterpret_cast<uintptr_t>(data);
        b = nb;
        return hMem;
    }
    // A fixed block's handle is its address, so the entry is filed again under the new one. The
    // caller must go on with the returned handle.
    h.byHandle.erase(reinterpret_cast<uintptr_t>(hMem));
    h.byHandle[reinterpret_cast<uintptr_t>(data)] = nb;
    return data;
}

RKP_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    if (!lpModuleName) return exeModule();
    std::string want = lower(baseName(lpModuleName));
    Modules &m = modules();
    std::lock_guard<std::mutex> g(m.lock);
    for (auto &[h, mod] : m.byHandle) {
        std::string have = lower(baseName(mod.name));
        // Suffixes are added only to the wanted name: "foo" finds "foo.dll", but "foo.dll" does
        // not find "foo". With several matches the lowest handle wins. The reference count is not
        // raised.
        if (have == want || have == want + ".dll" || have == want + ".so") return reinterpret_cast<HMODULE>(h);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

RKP_API HMODULE RkpRegisterModule(const char *name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Modules &m = modules();
    std::lock_guard<std::mutex> g(m.lock);
    // Registering a name again, in any letter case, returns the same handle. Entries backed by a
    // loaded library are passed over, even under the same name.
    for (auto &[h, mod] : m.byHandle)
        if (!mod.dl && lower(mod.name) == lower(name)) return reinterpret_cast<HMODULE>(h);
    uintptr_t h = m.next;
    m.next += 0x10000;
    m.byHandle[h] = Module{name, nullptr, 1};
    return reinterpret_cast<HMODULE>(h);
}

RKP_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name(lpLibFileName);
    void *dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl && name.size() > 4 && lower(name.substr(name.size() - 4)) == ".dll") {
        // A Windows library name: try the shared-object spellings of it.
        std::string dir, base = name.substr(0, name.size() - 4);
        auto pos = base.find_last_of('/');
        if (pos != std::string::npos) {
            dir = base.substr(0, pos + 1);
            base = base.substr(pos + 1);
        }
        // For "bin/Foo.dll" the order is bin/libFoo.so, bin/Foo.so, bin/libfoo.so, bin/foo.so.
        // Without a directory, dlopen searches its usual library paths.
        for (const std::string &cand : {dir + "lib" + base + ".so", dir + base + ".so",
                                        dir + "lib" + lower(base) + ".so", dir + lower(base) + ".so"}) {
            dl = dlopen(cand.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (dl) break;
        }
    }
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Modules &m = modules();
    std::lock_guard<std::mutex> g(m.lock);
    for (auto &[h, mod] : m.byHandle) {
        // dlopen returns the same pointer for an object already open, so two spellings of one
        // library share an entry, which keeps the first name.
        if (mod.dl == dl) {
            ++mod.refs;
            dlclose(dl);  // dlopen counted it once more; one count per module entry is kept
            return reinterpret_cast<HMODULE>(h);
        }
    }
    uintptr_t h = m.next;
    m.next += 0x10000;
    // The name is kept as the caller gave it, not the spelling that opened, so
    // GetModuleHandleA("foo.dll") finds a library that came from libfoo.so.
    m.byHandle[h] = Module{name, dl, 1};
    return reinterpret_cast<HMODULE>(h);
}

RKP_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Small integers passed as a name are ordinals, not pointers. They must be turned away before
    // dlsym reads them as a string; null falls in here too.
    if (IS_INTRESOURCE(lpProcName)) {
        SetLastError(lpProcName ? ERROR_INVALID_ORDINAL : ERROR_PROC_NOT_FOUND);  // no ordinals here
        return nullptr;
    }
    void *dl = nullptr;
    if (hModule == nullptr || hModule == exeModule()) {
        dl = RTLD_DEFAULT;
    } else {
        Modules &m = modules();
        std::lock_guard<std::mutex> g(m.lock);
        auto it = m.byHandle.find(reinterpret_cast<uintptr_t>(hModule));
        if (it != m.byHandle.end()) {
            dl = it->second.dl;
        } else if (std::string path = loadedObjectAt(hModule); !path.empty()) {
            dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);  // a loaded object by its base
            if (dl) dlclose(dl);  // it stays loaded: the NOLOAD open only counted once more
        } else {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    void *sym = dl ? dlsym(dl, lpProcName) : nullptr;
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

RKP_API BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Modules &m = modules();
    void *dl = nullptr;
    {
        std::lock_guard<std::mutex> g(m.lock);
        auto it = m.byHandle.find(reinterpret_cast<uintptr_t>(hLibModule));
        // Covers unknown handles, the program's own handle, which is never in the map, and modules
        // registered by name only.
        if (it == m.byHandle.end() || !it->second.dl) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // Two loads of one library need two frees: the first only lowers the count, the second
        // erases the entry and closes it.
        if (--it->second.refs > 0) return TRUE;
        dl = it->second.dl;
        m.byHandle.erase(it);
    }
    // Done outside the lock, because unloading can run the library's destructors, and those may
    // call module functions that take the same mutex.
    dlclose(dl);
    return TRUE;
}

RKP_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!hModule || hModule == exeModule()) {
        char buf[4096];
        // readlink does not terminate its result, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) path.assign(buf, size_t(n));
    } else {
        Modules &m = modules();
        std::lock_guard<std::mutex> g(m.lock);
        auto it = m.byHandle.find(reinterpret_cast<uintptr_t>(hModule));
        if (it != m.byHandle.end()) {
            path = it->second.name;
        } else if ((path = loadedObjectAt(hModule)).empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room as well: a 10-character path with nSize 10 is cut to 9 characters
    // and returns 10, while nSize 11 fits and also returns 10. The last error tells the two apart.
    if (path.size() >= nSize) {
        memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    memcpy(lpFilename, path.c_str(), path.size() + 1);
    return DWORD(path.size());
}

RKP_API void RkpSetDebugOutputHook(RKP_DEBUG_OUTPUT_HOOK hook) { debugHook.store(hook); }

RKP_API void WINAPI OutputDebugStringA(LPCSTR s) {
    if (!s) return;
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // changes the hook. A hook replaces the stderr output.
    if (RKP_DEBUG_OUTPUT_HOOK hook = debugHook.load()) {
        hook(s);
        return;
    }
    // Looked up on every call, and only its presence counts, not its value.
    if (getenv("RKCOM_DEBUGGER_OUT")) {
        fputs(s, stderr);
        fflush(stderr);
    }
}

RKP_API void WINAPI OutputDebugStringW(LPCWSTR s) {
    if (!s) return;
    // Debugger text is shown as UTF-8.
    std::string out;
    for (; *s; ++s) {
        // Each element is taken as one whole code point; surrogate pairs are not joined.
        uint32_t c = uint32_t(*s);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // For example 0x20AC becomes the bytes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            // Values from 0x110000 up lie beyond the Unicode range and have no UTF-8 form.
            out += '?';
        }
    }
    // Goes through the narrow function, so the hook and the environment switch apply to wide text
    // as well.
    OutputDebugStringA(out.c_str());
}

RKP_END_DECLS

// Windows without a display: strings, icons and cursors, beeps and message boxes.
#include "user_internal.h"

namespace rkp {
namespace {

// Resources.
struct Resources {
    // Guards the three maps and nextHandle together. The hooks and the current cursor are separate
    // atomics and don't need it.
    std::mutex lock;
    std::map<std::pair<uintptr_t, UINT>, std::string> strings;
    // Keyed by module and the text from resourceKey(), so lookups must build their key the same
    // way. Icons and cursors have separate maps, and one name may stand in both.
    std::map<std::pair<uintptr_t, std::string>, uintptr_t> icons, cursors;
    uintptr_t nextHandle = 0x10000001;
};
Resources &res() {
    // Allocated once and never deleted, so threads still running while the process exits don't
    // find the maps destroyed.
    static auto *r = new Resources;
    return *r;
}
std::atomic<RKP_MESSAGEBOX_HOOK> messageBoxHook{nullptr};
std::atomic<RKP_BEEP_HOOK> beepHook{nullptr};
std::atomic<HCURSOR> currentCursor{nullptr};

// Brings the spellings of a resource name to one key. The integer id 101, "#101" and "#0101" all
// become "#101", while "main" becomes "MAIN". A lone "#" counts as an ordinary name.
std::string resourceKey(LPCSTR name) {
    if (IS_INTRESOURCE(name)) return "#" + std::to_string(uintptr_t(name));
    std::string s(name);
    if (s.size() > 1 && s[0] == '#') return "#" + std::to_string(strtoul(s.c_str() + 1, nullptr, 10));
    for (auto &ch : s) ch = char(std::toupper((unsigned char)ch));  // resource names ignore case
    return s;
}

bool systemCursorId(uintptr_t id) {
    return (id >= 32512 && id <= 32516) || (id >= 32640 && id <= 32651);
}
bool systemIconId(uintptr_t id) { return id >= 32512 && id <= 32518; }

// Registers a name and returns its handle; which selects the icon or the cursor map. Registering
// the same name again for the same module returns the first handle, so handles already given out
// stay valid.
HANDLE registerResource(std::map<std::pair<uintptr_t, std::string>, uintptr_t> Resources::*which,
                        HINSTANCE inst, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A null module means the program itself here. In loadResource() a null module means the
    // system's own icons and cursors instead.
    if (!inst) inst = GetModuleHandleA(nullptr);
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto key = std::make_pair(reinterpret_cast<uintptr_t>(inst), resourceKey(name));
    auto &m = r.*which;
    auto it = m.find(key);
    if (it != m.end()) return reinterpret_cast<HANDLE>(it->second);
    uintptr_t h = r.nextHandle;
    // Both maps draw on this one counter, so a registered icon and a registered cursor never share
    // a handle: 0x10000001, then 0x10000011, and so on.
    r.nextHandle += 16;  // odd values: never a kernel or window handle
    m[key] = h;
    return reinterpret_cast<HANDLE>(h);
}

HANDLE loadResource(std::map<std::pair<uintptr_t, std::string>, uintptr_t> Resources::*which,
                    HINSTANCE inst, LPCSTR name, bool cursor) {
    if (!name) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (!inst) {
        uintptr_t id = reinterpret_cast<uintptr_t>(name);
        // System handles are computed from the id and never stored, so they need no lock and are
        // the same on each call. Cursor 32512 (0x7F00) gives 0x7E07F001 and the icon with the same
        // id gives 0x7F07F001.
        if (IS_INTRESOURCE(name) && (cursor ? systemCursorId(id) : systemIconId(id)))
            return reinterpret_cast<HANDLE>((cursor ? 0x7E000000u : 0x7F000000u) | (id << 4) | 1);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto &m = r.*which;
    auto it = m.find(std::make_pair(reinterpret_cast<uintptr_t>(inst), resourceKey(name)));
    if (it == m.end()) {
        // Runs only after a miss, to pick the error: the module either has other resources of this
        // type but not this name, or has none of the type at all.
        bool anyOfType = false;
        for (auto &[k, v] : m)
            if (k.first == reinterpret_cast<uintptr_t>(inst)) anyOfType = true;
        SetLastError(anyOfType ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(it->second);
}

}  // namespace
}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API BOOL RkpRegisterString(HINSTANCE hInstance, UINT uID, const char *text) {
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!hInstance) hInstance = GetModuleHandleA(nullptr);
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto key = std::make_pair(reinterpret_cast<uintptr_t>(hInstance), uID);
    // Registering an empty text removes the entry, and LoadStringA then reports that id as not
    // found.
    if (*text)
        r.strings[key] = text;
    else
        r.strings.erase(key);  // string tables hold no empty strings
    return TRUE;
}

RKP_API int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!hInstance) hInstance = GetModuleHandleA(nullptr);
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.strings.find(std::make_pair(reinterpret_cast<uintptr_t>(hInstance), uID));
    if (it == r.strings.end()) {
        // The buffer is at least one character long here, so a caller that ignores the result
        // still reads an empty string.
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // One place is kept for the terminator and longer text is cut without an error: "hello" into a
    // buffer of 4 gives "hel" and returns 3.
    size_t n = std::min(it->second.size(), size_t(cchBufferMax - 1));
    memcpy(lpBuffer, it->second.data(), n);
    lpBuffer[n] = 0;
    return int(n);
}

RKP_API HICON RkpRegisterIcon(HINSTANCE hInstance, LPCSTR name) {
    return reinterpret_cast<HICON>(registerResource(&Resources::icons, hInstance, name));
}
RKP_API HCURSOR RkpRegisterCursor(HINSTANCE hInstance, LPCSTR name) {
    return reinterpret_cast<HCURSOR>(registerResource(&Resources::cursors, hInstance, name));
}
RKP_API HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    return reinterpret_cast<HCURSOR>(loadResource(&Resources::cursors, hInstance, lpCursorName, true));
}
RKP_API HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    return reinterpret_cast<HICON>(loadResource(&Resources::icons, hInstance, lpIconName, false));
}
// The exchange sets the new cursor and fetches the old one in a single step, so two threads can't
// both be given the same previous cursor. There is one cursor for the whole process, not one per
// thread.
RKP_API HCURSOR WINAPI SetCursor(HCURSOR hCursor) { return currentCursor.exchange(hCursor); }
RKP_API HCURSOR WINAPI GetCursor(void) { return currentCursor.load(); }

RKP_API void RkpSetMessageBeepHook(RKP_BEEP_HOOK hook) { beepHook.store(hook); }
RKP_API BOOL WINAPI MessageBeep(UINT uType) {
    // The hook is read once into h. Testing and calling beepHook separately would let another
    // thread clear it in between.
    if (RKP_BEEP_HOOK h = beepHook.load()) h(uType);
    return TRUE;
}

RKP_API void RkpSetMessageBoxHook(RKP_MESSAGEBOX_HOOK hook) { messageBoxHook.store(hook); }
RKP_API int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    // A hook replaces the whole box: it gets the arguments as passed, nulls included, and its
    // result is returned unchecked.
    if (RKP_MESSAGEBOX_HOOK h = messageBoxHook.load()) return h(hWnd, lpText, lpCaption, uType);
    fprintf(stderr, "MessageBox [%s]: %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
    fflush(stderr);
    // No one to press a button: the answer is the default button, as Enter would give.
    static const int buttons[][3] = {
        {IDOK, 0, 0},           {IDOK, IDCANCEL, 0},     {IDABORT, IDRETRY, IDIGNORE},
        {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, 0},        {IDRETRY, IDCANCEL, 0},
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    // The type picks the row of the table and the default-button bits pick the column. MB_YESNO |
    // MB_DEFBUTTON2 is 0x104: row 4, column 1, so the answer is IDNO. Types past the last row
    // count as MB_OK.
    UINT type = uType & MB_TYPEMASK;
    if (type > 6) type = 0;
    UINT def = (uType & MB_DEFMASK) >> 8;
    // A zero marks a button the box doesn't have. MB_OK | MB_DEFBUTTON2 points at such a slot and
    // falls back to the first button, so 0 is never returned.
    if (def > 2 || buttons[type][def] == 0) def = 0;
    return buttons[type][def];
}

RKP_END_DECLS

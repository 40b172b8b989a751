// The message window and the cancel dialog, run by a real message loop on a thread
// of their own, as a host's window thread would.
#include "rkuiext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// proc() uses these two and RKUIEXT_WM_USERABORT as labels of one switch, so the three values have
// to stay different.
constexpr UINT kRun = WM_APP + 7;     // lParam: std::function<void()>*, run on the window's thread
constexpr UINT kMarker = WM_APP + 8;  // posted: everything posted before it has been handled

// The library's own strings for the cancel dialog's controls: (string, control, size).
const WORD kUserAbortTexts[] = {721, static_cast<WORD>(-1), 64, 702, 2, 64, 0, 0, 64};

// A thread with a port window and a message loop.
class UiThread {
public:
    // The lock is held before the thread starts and released only inside the wait. run() sets
    // started_ under the same lock, so the wake-up cannot be missed, and port_ and tid_ are filled
    // in once the constructor returns.
    UiThread()
    {
        std::unique_lock<std::mutex> lk(lock_);
        thread_ = std::thread([this] { run(); });
        cv_.wait(lk, [this] { return started_; });
    }
    // WM_CLOSE falls through proc() to DefWindowProcA, which destroys the port window; WM_DESTROY
    // then posts the quit message that ends the loop in run(), and join() can return.
    ~UiThread()
    {
        if (port_)
            PostMessageA(port_, WM_CLOSE, 0, 0);
        thread_.join();
    }

    // Read without the lock: run() writes port_ and tid_ once, before the constructor returns.
    HWND port() const { return port_; }
    DWORD tid() const { return tid_; }

    // Runs fn on the window's thread and waits for it.
    void exec(std::function<void()> fn) { SendMessageA(port_, kRun, 0, reinterpret_cast<LPARAM>(&fn)); }

    // Waits until every message posted to this thread before now has been handled.
    bool drain()
    {
        int want;
        {
            std::lock_guard<std::mutex> lk(lock_);
            // Each call takes a number of its own: the third drain() posts marker 3 and waits
            // until markersSeen_ has reached 3.
            want = ++markersSent_;
        }
        // Posted with lock_ released, because proc() needs it to record the marker. Posted
        // messages leave the queue in order, so the marker comes after those already there, but
        // not after one that a handler still has to post.
        if (!PostMessageA(port_, kMarker, static_cast<WPARAM>(want), 0))
            return false;
        std::unique_lock<std::mutex> lk(lock_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return markersSeen_ >= want; });
    }

    int aborts() const { return aborts_.load(); }
    // Returns once at least n aborts have arrived, or false after ten seconds. A surplus message
    // does not show here; callers drain() and then compare aborts() for equality.
    bool waitAborts(int n)
    {
        std::unique_lock<std::mutex> lk(lock_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return aborts_.load() >= n; });
    }

private:
    static LRESULT CALLBACK proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
    {
        // Null while CreateWindowExA is still sending its creation messages, as run() stores the
        // pointer afterwards. Those messages go to DefWindowProcA and never touch self.
        auto *self = reinterpret_cast<UiThread *>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
        switch (msg) {
        // The function object lives in exec()'s frame. That is valid here because SendMessageA
        // does not return before this handler has.
        case kRun:
            (*reinterpret_cast<std::function<void()> *>(lp))();
            return 0;
        case kMarker: {
            std::lock_guard<std::mutex> lk(self->lock_);
            self->markersSeen_ = static_cast<int>(wp);
            self->cv_.notify_all();
            return 0;
        }
        case RKUIEXT_WM_USERABORT: {
            std::lock_guard<std::mutex> lk(self->lock_);
            // Counted under the lock although the counter is atomic; otherwise a waiter could test
            // the old value, miss the notification and sleep until its timeout.
            ++self->aborts_;
            self->cv_.notify_all();
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcA(wnd, msg, wp, lp);
    }

    void run()
    {
        // The window class belongs to the process, not to the object. A test may have two
        // UiThreads, and registering the same name a second time would fail.
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = proc;
            wc.lpszClassName = "RkTestPort";
            RegisterClassA(&wc);
        });
        // Has to be created here rather than in the constructor: a window's messages go to the
        // queue of the thread that created it.
        HWND wnd = CreateWindowExA(0, "RkTestPort", "port", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                   nullptr, nullptr);
        // Must come before started_ is set, since from then on another thread may send markers and
        // proc() would use a null self.
        SetWindowLongPtrA(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard<std::mutex> lk(lock_);
            port_ = wnd;
            tid_ = GetCurrentThreadId();
            started_ = true;
        }
        cv_.notify_all();
        MSG m;
        // Zero means the quit message and -1 an error; both end the loop.
        while (GetMessageA(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }

    // Default-constructed here and started only in the constructor's body, when the mutex, the
    // condition variable and the flags below are already initialised.
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool started_ = false;
    HWND port_ = nullptr;
    DWORD tid_ = 0;
    // Number of the last marker issued and of the last one handled, both guarded by lock_.
    int markersSent_ = 0, markersSeen_ = 0;
    std::atomic<int> aborts_{0};
};

std::string textOf(HWND wnd)
{
    char buf[256];
    // For a window of another thread this sends a message to it, so that thread must be running
    // its loop. Empty text and failure both give an empty string.
    int n = GetWindowTextA(wnd, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string classOf(HWND wnd)
{
    char buf[64];
    int n = GetClassNameA(wnd, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A distinct made-up handle for each n, with the low 16 bits clear: 1 gives 0x5A010000, 10 gives
// 0x5A0A0000. Strings are registered under it as the key.
HINSTANCE fakeModule(uintptr_t n) { return reinterpret_cast<HINSTANCE>(0x5A000000u + n * 0x10000u); }

class CancelDialog : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Also runs when an ASSERT has left a test early with its dialog still up. The ui member
        // outlives TearDown, so its thread is there to take the dialog down.
        ui.exec([] { UserAbort(nullptr, nullptr, nullptr, 0, nullptr); });
    }
    HWND show(HINSTANCE inst, const void *texts)
    {
        HWND dlg = nullptr;
        // The dialog belongs to the thread that calls UserAbort, hence the detour through exec().
        // The fourth argument is 1 to show and 0 to hide.
        ui.exec([&] { dlg = UserAbort(inst, ui.port(), nullptr, 1, texts); });
        return dlg;
    }
    UiThread ui;
};

TEST_F(CancelDialog, ShowBuildsTheDialogOnTheCallersThreadWithTheLibrarysTexts)
{
    struct Case {
        const char *name;
        HINSTANCE inst;
        const void *texts;
        const char *staticText, *buttonText;
    };
    HINSTANCE withStrings = fakeModule(1);
    // In kUserAbortTexts, string 702 goes with control 2 (IDCANCEL, the button) and 721 with
    // control -1, the static text.
    ASSERT_TRUE(RkpRegisterString(withStrings, 702, "Stopp"));
    ASSERT_TRUE(RkpRegisterString(withStrings, 721, "Diesen Vorgang stoppen"));
    const Case cases[] = {
        {"built-in strings", fakeModule(2), kUserAbortTexts, "Cancel this", "Cancel"},
        {"module's own strings", withStrings, kUserAbortTexts, "Diesen Vorgang stoppen", "Stopp"},
        {"no text table", fakeModule(2), nullptr, "Vorgang abbrechen", "Abbruch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HWND dlg = show(c.inst, c.texts);
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(IsWindow(dlg));
        EXPECT_TRUE(IsWindowVisible(dlg));
        EXPECT_EQ(GetWindowThreadProcessId(dlg, nullptr), ui.tid());
        EXPECT_EQ(textOf(dlg), "");  // empty title
        LONG_PTR style = GetWindowLongPtrA(dlg, GWL_STYLE);
        // WS_CAPTION consists of two bits, so the whole mask is compared; a non-zero test would
        // accept a part of it.
        EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | WS_SYSMENU), WS_POPUP | WS_CAPTION | WS_SYSMENU);
        HWND text = RkUserAbortItem(dlg, -1);
        HWND button = RkUserAbortItem(dlg, IDCANCEL);
        ASSERT_NE(text, nullptr);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(IsChild(dlg, text));
        EXPECT_TRUE(IsChild(dlg, button));
        EXPECT_EQ(textOf(text), c.staticText);
        EXPECT_EQ(textOf(button), c.buttonText);
        EXPECT_EQ(RkUserAbortItem(dlg, IDOK), nullptr);
        // Called on the dialog's own thread, where the window is gone when the call returns; no
        // drain() is needed before the checks below.
        ui.exec([] { EXPECT_EQ(UserAbort(nullptr, nullptr, nullptr, 0, nullptr), nullptr); });
        EXPECT_FALSE(IsWindow(dlg));
        EXPECT_FALSE(IsWindow(text));
    }
    EXPECT_TRUE(ui.drain());
    EXPECT_EQ(ui.aborts(), 0);
}

TEST_F(CancelDialog, CancellingClosesTheDialogAndPostsToThePortOnce)
{
    struct Case {
        const char *name;
        std::function<void(HWND)> press;
    };
    const Case cases[] = {
        {"RkUserAbortPress from another thread", [](HWND dlg) { EXPECT_TRUE(RkUserAbortPress(dlg)); }},
        {"RkUserAbortPress of the current dialog", [](HWND) { EXPECT_TRUE(RkUserAbortPress(nullptr)); }},
        {"WM_COMMAND IDCANCEL sent to the dialog",
         [](HWND dlg) { SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0 /* BN_CLICKED */), 0); }},
        {"WM_COMMAND IDCANCEL posted to the dialog",
         [](HWND dlg) { PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0 /* BN_CLICKED */), 0); }},
        {"button pressed on the dialog's thread",
         [this](HWND dlg) { ui.exec([dlg] { EXPECT_TRUE(RkUserAbortPress(dlg)); }); }},
        {"closed from the system menu", [](HWND dlg) { PostMessageA(dlg, WM_CLOSE, 0, 0); }},
    };
    // Cumulative, because all the cases share one UiThread whose counter is never reset: after the
    // third case it must be 3.
    int expected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HWND dlg = show(fakeModule(3), kUserAbortTexts);
        ASSERT_NE(dlg, nullptr);
        c.press(dlg);
        ++expected;
        // Waiting comes before draining. Where the press is only posted, the dialog may post its
        // abort behind a marker sent now, and drain() alone would return too early. The drain that
        // follows lets a duplicate arrive before the exact comparison.
        ASSERT_TRUE(ui.waitAborts(expected));
        ASSERT_TRUE(ui.drain());
        EXPECT_EQ(ui.aborts(), expected);
        EXPECT_FALSE(IsWindow(dlg));
        // Gone for good: a second press finds nothing and posts nothing.
        EXPECT_FALSE(RkUserAbortPress(dlg));
        EXPECT_FALSE(RkUserAbortPress(nullptr));
        ui.exec([] { UserAbort(nullptr, nullptr, nullptr, 0, nullptr); });
        ASSERT_TRUE(ui.drain());
        EXPECT_EQ(ui.aborts(), expected);
    }
}

TEST_F(CancelDialog, HideRemovesTheDialogWithoutAWord)
{
    // On the dialog's own thread.
    HWND dlg = show(fakeModule(4), kUserAbortTexts);
    ASSERT_NE(dlg, nullptr);
    ui.exec([] { UserAbort(nullptr, nullptr, nullptr, 0, nullptr); });
    EXPECT_FALSE(IsWindow(dlg));

    // From another thread, as the modem's start routine may: the dialog's thread
    // takes it down when it next looks at its queue.
    dlg = show(fakeModule(4), kUserAbortTexts);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(UserAbort(nullptr, nullptr, nullptr, 0, nullptr), nullptr);
    // The hide came from the test's thread, so the window may still exist until its own thread has
    // worked through its queue.
    ASSERT_TRUE(ui.drain());
    EXPECT_FALSE(IsWindow(dlg));
    EXPECT_FALSE(RkUserAbortPress(dlg));

    // Hiding when there is nothing to hide is harmless.
    EXPECT_EQ(UserAbort(nullptr, nullptr, nullptr, 0, nullptr), nullptr);
    ASSERT_TRUE(ui.drain());
    EXPECT_EQ(ui.aborts(), 0);
}

TEST_F(CancelDialog, APressAfterTheHideDoesNotSpeakForThePort)
{
    HWND dlg = show(fakeModule(5), kUserAbortTexts);
    ASSERT_NE(dlg, nullptr);
    // Hidden from this thread; the click reaches the dialog before its thread has
    // taken it down (sent messages come before posted ones).
    UserAbort(nullptr, nullptr, nullptr, 0, nullptr);
    SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0 /* BN_CLICKED */), 0);
    ASSERT_TRUE(ui.drain());
    EXPECT_FALSE(IsWindow(dlg));
    EXPECT_EQ(ui.aborts(), 0);
}

TEST_F(CancelDialog, ASecondShowReplacesTheFirst)
{
    HWND first = show(fakeModule(6), kUserAbortTexts);
    HWND second = show(fakeModule(6), kUserAbortTexts);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_TRUE(IsWindow(second));

    // Shown on another window thread, the dialog moves there; the old one goes.
    UiThread other;
    HWND third = nullptr;
    other.exec([&] { third = UserAbort(fakeModule(6), other.port(), nullptr, 1, kUserAbortTexts); });
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(third, nullptr), other.tid());
    // The second dialog belongs to ui's thread, and only the creating thread can destroy a window,
    // so that thread gets time to do it.
    ASSERT_TRUE(ui.drain());
    EXPECT_FALSE(IsWindow(second));

    EXPECT_TRUE(RkUserAbortPress(third));
    ASSERT_TRUE(other.waitAborts(1));
    ASSERT_TRUE(ui.drain());
    ASSERT_TRUE(other.drain());
    EXPECT_EQ(other.aborts(), 1);
    EXPECT_EQ(ui.aborts(), 0);
}

TEST_F(CancelDialog, NoPortWindowMeansNoMessage)
{
    HWND dlg = nullptr;
    // Calls UserAbort directly because show() always passes ui's port window.
    ui.exec([&] { dlg = UserAbort(fakeModule(7), nullptr, nullptr, 1, kUserAbortTexts); });
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(RkUserAbortPress(dlg));
    ASSERT_TRUE(ui.drain());
    EXPECT_FALSE(IsWindow(dlg));
    EXPECT_EQ(ui.aborts(), 0);
}

// ---- PutMessage ----

struct PutCall {
    HINSTANCE inst;
    UINT id, style;
    int code;
    std::string text;
};

// Context of both callbacks. They run during PutMessage on the window's thread while the test
// reads from its own, so each access takes the lock.
struct PutRecorder {
    std::mutex lock;
    std::vector<PutCall> calls;
    std::vector<std::pair<int, std::string>> lines;
};

void putHook(void *ctx, HINSTANCE inst, UINT id, UINT style, int code, const char *text)
{
    auto *r = static_cast<PutRecorder *>(ctx);
    std::lock_guard<std::mutex> lk(r->lock);
    r->calls.push_back({inst, id, style, code, text});
}

void lineCapture(void *ctx, int level, const char *text)
{
    auto *r = static_cast<PutRecorder *>(ctx);
    std::lock_guard<std::mutex> lk(r->lock);
    r->lines.emplace_back(level, text);
}

class MessageWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        RkPutMessageSetHook(putHook, &rec);
        RkDebugSetCapture(lineCapture, &rec);
    }
    void TearDown() override
    {
        // Both hooks hold the address of rec and must be removed before the fixture is destroyed.
        RkPutMessageSetHook(nullptr, nullptr);
        RkDebugSetCapture(nullptr, nullptr);
    }
    // Declared before ui and therefore destroyed after it: the window thread has been joined by
    // the time the recorder goes.
    PutRecorder rec;
    UiThread ui;
};

TEST_F(MessageWindow, ShowsTheHostsTextWithTheCodeAndReturnsAtOnce)
{
    struct Case {
        const char *name;
        HINSTANCE inst;
        UINT id;
        int code;
        const char *registered;  // nullptr: the host has no such string
        const char *shown;
    };
    const Case cases[] = {
        {"open failed", fakeModule(10), 2481, -1, "Schnittstelle nicht verfügbar",
         "Schnittstelle nicht verfügbar (code -1)"},
        {"setup failed", fakeModule(10), 2481, -2, "Schnittstelle nicht verfügbar",
         "Schnittstelle nicht verfügbar (code -2)"},
        {"string of another module", fakeModule(11), 2481, -1, nullptr, "Message 2481 (code -1)"},
        {"unknown id", fakeModule(10), 4711, 7, nullptr, "Message 4711 (code 7)"},
    };
    // Registered for module 10 only. Module 11 asks for the same id and gets the fallback "Message
    // 2481 (code -1)".
    ASSERT_TRUE(RkpRegisterString(fakeModule(10), 2481, "Schnittstelle nicht verfügbar"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lk(rec.lock);
            rec.calls.clear();
            rec.lines.clear();
        }
        int rc = 0;
        HWND wnd = nullptr;
        DWORD errAfter = 0;
        ui.exec([&] {
            SetLastError(ERROR_ACCESS_DENIED);  // what the failed open left
            rc = PutMessage(c.inst, ui.port(), c.id, MB_ICONEXCLAMATION, c.code);
            // The last error is kept per thread, so it is read inside the lambda, before another
            // API call can change it.
            errAfter = GetLastError();
            // Yields the port window itself when that owns no popup, which is why the handle is
            // later compared with ui.port().
            wnd = GetLastActivePopup(ui.port());
        });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(errAfter, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        {
            std::lock_guard<std::mutex> lk(rec.lock);
            ASSERT_EQ(rec.calls.size(), 1u);
            EXPECT_EQ(rec.calls[0].inst, c.inst);
            EXPECT_EQ(rec.calls[0].id, c.id);
            EXPECT_EQ(rec.calls[0].style, static_cast<UINT>(MB_ICONEXCLAMATION));
            EXPECT_EQ(rec.calls[0].code, c.code);
            EXPECT_EQ(rec.calls[0].text, c.shown);
            ASSERT_EQ(rec.lines.size(), 1u);
            EXPECT_EQ(rec.lines[0].second, "PutMessage " + std::to_string(c.id) + ": " + c.shown + "\n");
        }
        // A modeless window of its own, owned by the given window, on the caller's thread.
        ASSERT_NE(wnd, ui.port());
        ASSERT_TRUE(IsWindow(wnd));
        EXPECT_EQ(classOf(wnd), "RkUiMessage");
        EXPECT_EQ(textOf(wnd), c.shown);
        EXPECT_EQ(GetParent(wnd), ui.port());
        EXPECT_EQ(GetWindowThreadProcessId(wnd, nullptr), ui.tid());
        EXPECT_TRUE(IsWindowVisible(wnd));
        // The user closes it.
        PostMessageA(wnd, WM_CLOSE, 0, 0);
        ASSERT_TRUE(ui.drain());
        EXPECT_FALSE(IsWindow(wnd));
    }
}

TEST_F(MessageWindow, UnreadWindowsDoNotPileUp)
{
    std::vector<HWND> made;
    // All twenty calls run inside one exec(), so the thread's message loop does not get a turn
    // between them and any closing is done by PutMessage itself.
    ui.exec([&] {
        for (int i = 0; i < 20; ++i) {
            PutMessage(fakeModule(12), ui.port(), 2481, MB_ICONEXCLAMATION, -1);
            made.push_back(GetLastActivePopup(ui.port()));
        }
    });
    ASSERT_EQ(made.size(), 20u);
    int alive = 0;
    for (HWND h : made)
        alive += IsWindow(h) ? 1 : 0;
    EXPECT_GE(alive, 1);
    // Only bounds are checked, not an exact number: between one and eight windows may remain, with
    // the newest among them and the oldest gone.
    EXPECT_LE(alive, 8);
    EXPECT_TRUE(IsWindow(made.back()));  // the newest stays
    EXPECT_FALSE(IsWindow(made.front()));
}

}  // namespace

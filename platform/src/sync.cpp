// The wait engine, events, mutexes, semaphores and critical sections.
#include "kobj.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace rkp {

// One lock covers every object's waiter list, mutex ownership, semaphore counts and the name map,
// so a wait for several objects can test and take them in one step. Event words alone may also
// change without it, by the rules given at EventObj.
std::mutex &engineLock() {
    static std::mutex *m = new std::mutex;  // never destroyed: threads may outlive main
    return *m;
}

namespace {

// An event's state is one word: bit 0 is the signal, the rest counts the waits that look
// at the event (each holds engineLock() while it looks, and a blocked wait keeps looking).
// While nobody looks, SetEvent, ResetEvent and a wait on the event alone change the word
// by one atomic step and need no lock; once a wait looks, every change takes the lock, so
// a wait for several objects sees them all at one moment and a waiter that blocks is told.
struct EventObj : Waitable {
    // The looker count steps by 2 so that it never touches the signal bit: a set event watched by
    // two waits holds 1 + 2 + 2 = 5, and clearing the signal leaves 4.
    static constexpr unsigned kSet = 1, kLooker = 2;
    EventObj(bool m, bool s) : Waitable(Kind::Event), manual(m), state(s ? kSet : 0) {}
    bool isSignaled(DWORD) const override { return state.load() & kSet; }
    // The mask clears only the signal and keeps the looker count, since the wait that is taking
    // the event is itself counted. The false result means "not abandoned"; only a mutex can report
    // otherwise.
    bool acquire(DWORD) override {
        if (!manual) state.fetch_and(~kSet);
        return false;
    }
    static bool nobodyLooks(unsigned s) { return s < kLooker; }
    const bool manual;
    std::atomic<unsigned> state;
};

// engineLock() held: a wait starts or stops looking at its events.
void lookAtEvents(const Waiter &w, bool start) {
    // An event listed twice in one wait is counted twice here and uncounted twice at the end, so
    // each start needs exactly one matching stop with the same list.
    for (Waitable *o : w.objs) {
        if (o->kind != Kind::Event) continue;
        auto &st = static_cast<EventObj *>(o)->state;
        if (start)
            st.fetch_add(EventObj::kLooker);
        else
            st.fetch_sub(EventObj::kLooker);
    }
}

// A wait on one event that can be decided without the lock: whether the event is set is
// read (a valid moment for any wait), and an auto-reset event nobody else looks at is taken
// by one atomic step. False: not decided.
bool quickEventWait(EventObj &e, DWORD ms, DWORD *result) {
    // Everything below is decided from this one snapshot. With no lookers and the signal set it
    // can only be 1, so the exchange to 0 takes the signal and loses no count; if another thread
    // changed the word meanwhile, the exchange fails and the caller goes on to the lock.
    unsigned s = e.state.load();
    if (!(s & EventObj::kSet)) {
        if (ms != 0) return false;
        *result = WAIT_TIMEOUT;
        return true;
    }
    if (e.manual || (EventObj::nobodyLooks(s) && e.state.compare_exchange_strong(s, 0))) {
        *result = WAIT_OBJECT_0;
        return true;
    }
    return false;
}

}  // namespace

thread_local WakeAfterUnlock *WakeAfterUnlock::current = nullptr;

// Needs engineLock(). Removing a waiter that is no longer listed does nothing, which lets both
// notifyWaiters and the waiting thread itself call this for the same wait.
void detachWaiter(Waiter &w) {
    for (Waitable *o : w.objs) {
        auto &v = o->waiters;
        v.erase(std::remove(v.begin(), v.end(), &w), v.end());
    }
}

// Needs engineLock(). Either takes what the wait asks for and stores the final code in w.result,
// or changes no ownership and returns false. It does not touch the waiter lists; that is left to
// the caller.
bool trySatisfy(Waiter &w) {
    if (w.result != Waiter::kPending) return true;
    // A suspended thread takes nothing: it could not run to take it on Windows either.
    if (w.thread->suspendCount > 0) return false;
    DWORD tid = w.thread->tid;
    if (w.waitAll) {
        // Test every object before taking any: an early acquire could not be undone if a later
        // object turned out to be unavailable.
        for (Waitable *o : w.objs)
            if (!o->isSignaled(tid)) return false;
        // The lowest abandoned index is the one reported. If objects 1 and 2 of three were both
        // abandoned, the result is WAIT_ABANDONED_0 + 1, yet all three are taken.
        int abandonedAt = -1;
        for (size_t i = 0; i < w.objs.size(); ++i)
            if (w.objs[i]->acquire(tid) && abandonedAt < 0) abandonedAt = int(i);
        w.result = abandonedAt >= 0 ? WAIT_ABANDONED_0 + DWORD(abandonedAt) : WAIT_OBJECT_0;
        return true;
    }
    // In a wait for any, the lowest signaled index wins and the others are left untouched: with 1
    // and 3 signaled, only 1 is acquired and the result is WAIT_OBJECT_0 + 1.
    for (size_t i = 0; i < w.objs.size(); ++i) {
        if (w.objs[i]->isSignaled(tid)) {
            bool ab = w.objs[i]->acquire(tid);
            w.result = (ab ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(i);
            return true;
        }
    }
    return false;
}

// Waiters are served in the order they came; each satisfied one takes its objects at
// once, so a second SetEvent on an auto-reset event releases a second waiter.
void notifyWaiters(Waitable &obj) {
    if (obj.waiters.empty()) return;
    // detachWaiter edits obj.waiters during the loop, so walk a copy. The pointers stay valid
    // because each Waiter lives on the stack of a thread that cannot leave waitObjects without the
    // lock held here.
    std::vector<Waiter *> copy = obj.waiters;
    for (Waiter *w : copy) {
        if (w->result != Waiter::kPending) continue;
        if (trySatisfy(*w)) {
            // The result is already stored, so the woken thread only has to read it. Detaching now
            // keeps later signals from considering this waiter again.
            detachWaiter(*w);
            if (!WakeAfterUnlock::defer(*w->thread)) w->thread->waitCv.notify_one();
        }
    }
}

// Runs in three stages: a lock-free shortcut for a single event, one attempt under the lock, then
// blocking until a signalling thread fills in w.result or the time runs out. The caller's shared
// pointers keep the objects alive throughout, as the Waiter holds only raw ones.
DWORD waitObjects(const std::vector<std::shared_ptr<Waitable>> &objs, bool waitAll, DWORD ms) {
    ThreadObj &self = currentThread();
    // A suspended thread must not take the shortcut, because it would acquire the event before
    // parkIfSuspended has had a chance to hold it back.
    if (objs.size() == 1 && objs[0]->kind == Kind::Event && self.suspendCount.load() == 0) {
        DWORD r;
        if (quickEventWait(static_cast<EventObj &>(*objs[0]), ms, &r)) return r;
    }
    std::unique_lock<std::mutex> lk(engineLock());
    parkIfSuspended(lk, self);
    Waiter w;
    w.thread = &self;
    w.waitAll = waitAll;
    for (auto &o : objs) w.objs.push_back(o.get());
    // Must come before the first trySatisfy: from here on SetEvent sees a looker and goes through
    // the lock, so no signal can slip in between the test and joining the waiter lists.
    lookAtEvents(w, true);
    // A machine-wide mutex may have fetched its lock for this wait without being taken.
    auto settle = [&] {
        for (Waitable *o : w.objs)
            if (o->kind == Kind::Mutex) static_cast<MutexObj *>(o)->waitOver();
    };
    // With ms == 0 this is a pure poll: one attempt, and a wait still pending becomes WAIT_TIMEOUT
    // without ever joining a waiter list.
    if (trySatisfy(w) || ms == 0) {
        settle();
        lookAtEvents(w, false);
        return w.result == Waiter::kPending ? WAIT_TIMEOUT : w.result;
    }
    settle();  // hold nothing back while blocked (a wait for all takes all or nothing)
    applyPendingPriority(self);
    for (Waitable *o : w.objs) o->waiters.push_back(&w);
    // The previous waiter is put back on the way out, so a wait entered inside another leaves the
    // outer one current.
    Waiter *outer = self.currentWaiter;
    self.currentWaiter = &w;
    // Fixed once, so early wakeups do not lengthen the wait: with 100 ms asked and a spurious wake
    // after 60, the next wait_until has 40 left. For INFINITE the value is computed but not
    // consulted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (w.result == Waiter::kPending) {
        // While suspended the deadline is ignored, so the wait cannot time out in that state. Once
        // the thread is resumed and woken, a deadline already past makes wait_until report a
        // timeout at once.
        if (ms == INFINITE || self.suspendCount > 0) {
            self.waitCv.wait(lk);
        } else if (self.waitCv.wait_until(lk, deadline) == std::cv_status::timeout &&
                   w.result == Waiter::kPending && self.suspendCount == 0) {
            // One last attempt before giving up: a signal that arrived during a suspension was
            // refused by trySatisfy and left on the object, so it can still be collected here.
            if (!trySatisfy(w)) w.result = WAIT_TIMEOUT;
        }
    }
    // After a timeout the waiter is still listed on every object, and w is about to go out of
    // scope; leaving it there would give notifyWaiters a dangling pointer.
    detachWaiter(w);
    settle();
    lookAtEvents(w, false);
    self.currentWaiter = outer;
    return w.result;
}

// lk must hold the engine lock. Neither a timeout nor a spurious wakeup is reported, so callers
// have to test their own condition and deadline again after each return. A null deadline means no
// limit.
void blockedWait(std::unique_lock<std::mutex> &lk, std::condition_variable &cv,
                 const std::chrono::steady_clock::time_point *deadline) {
    ThreadObj &self = currentThread();
    applyPendingPriority(self);
    if (deadline)
        cv.wait_until(lk, *deadline);
    else
        cv.wait(lk);
    parkIfSuspended(lk, self);
}

// Turns handles into objects and checks them all before anything is waited for, so a bad handle
// fails the call with no object taken.
DWORD waitCore(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms,
               const std::shared_ptr<Waitable> &extra) {
    // A count of zero is accepted only when extra supplies something to wait for.
    if (count > MAXIMUM_WAIT_OBJECTS || (count == 0 && !extra)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (count > 0 && !handles) {
        SetLastError(ERROR_NOACCESS);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objs;
    objs.reserve(count + 1);
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<Waitable> w;
        if (handles[i] == GetCurrentThread())
            w = currentThreadShared();
        else
            w = std::dynamic_pointer_cast<Waitable>(lookupHandle(handles[i]));
        // Null covers both an unknown handle and one whose object is not a Waitable, as the
        // dynamic cast fails for the latter.
        if (!w) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (waitAll && std::find(objs.begin(), objs.end(), w) != objs.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice in a wait for all
            return WAIT_FAILED;
        }
        objs.push_back(std::move(w));
    }
    // Extra goes last so that the caller's indexes stay as they are: with two handles, extra being
    // signaled gives WAIT_OBJECT_0 + 2.
    if (extra) objs.push_back(extra);
    return waitObjects(objs, waitAll != FALSE, ms);
}

// ---- named objects ----

std::map<std::string, std::weak_ptr<Waitable>> &namedObjects() {
    // Weak pointers, so a name does not keep its object alive; once the last owner lets go, the
    // stale entry is replaced by the next create. Callers hold engineLock().
    static auto *m = new std::map<std::string, std::weak_ptr<Waitable>>;
    return *m;
}

namespace {

// If s is shorter than the prefix, its terminating zero fails the comparison, so nothing beyond
// the end is read.
bool startsWithNoCase(const char *s, const char *prefix) {
    for (; *prefix; ++s, ++prefix)
        if (std::tolower((unsigned char)*s) != std::tolower((unsigned char)*prefix)) return false;
    return true;
}

}  // namespace

// Strips the scope prefix and checks the rest. An empty result with *err == 0 means "unnamed";
// "Local\foo" gives "foo", "Global\foo" gives "foo" with *global set, "a\b" gives
// ERROR_PATH_NOT_FOUND, and "Global\" alone gives ERROR_INVALID_NAME.
std::string normaliseName(const char *name, bool *global, DWORD *err) {
    *global = false;
    *err = 0;
    if (!name || !*name) return std::string();
    if (startsWithNoCase(name, "Global\\")) {
        *global = true;
        name += 7;
    } else if (startsWithNoCase(name, "Local\\")) {
        name += 6;
    }
    std::string n(name);
    if (n.size() > MAX_PATH) *err = ERROR_FILENAME_EXCED_RANGE;
    else if (n.find('\\') != std::string::npos) *err = ERROR_PATH_NOT_FOUND;  // no such namespace
    else if (n.empty()) *err = ERROR_INVALID_NAME;
    return n;
}

namespace {

// Finds or creates a process-wide named object of kind k. *existed tells which.
template <class T, class Make>
std::shared_ptr<T> namedObject(const std::string &key, Kind k, bool create, Make make,
                               bool *existed, DWORD *err) {
    *existed = false;
    *err = 0;
    // The caller must hold engineLock() from the lookup to the insertion, otherwise two threads
    // could each create an object under the same name.
    auto &m = namedObjects();
    auto it = m.find(key);
    if (it != m.end()) {
        if (auto o = it->second.lock()) {
            // This check is also what makes the static cast below valid, since all kinds share one
            // map.
            if (o->kind != k) {
                *err = ERROR_INVALID_HANDLE;  // the name belongs to an object of another type
                return nullptr;
            }
            *existed = true;
            return std::static_pointer_cast<T>(o);
        }
        // The name is listed but its object has died; drop the entry and go on as if the name had
        // never been used.
        m.erase(it);
    }
    if (!create) {
        *err = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto o = make();
    m[key] = o;
    return o;
}

HANDLE finishCreate(std::shared_ptr<Object> o, bool existed) {
    HANDLE h = insertHandle(std::move(o));
    // Set after insertHandle so that nothing it does can overwrite the code. Success is written
    // explicitly too, because callers tell a new object from an opened one by the last error
    // alone.
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// ---- semaphores ----

struct SemaphoreObj : Waitable {
    SemaphoreObj(LONG c, LONG m) : Waitable(Kind::Semaphore), count(c), maximum(m) {}
    bool isSignaled(DWORD) const override { return count > 0; }
    // Called only after isSignaled under the same lock, so count is at least 1 here and stays
    // within 0..maximum.
    bool acquire(DWORD) override {
        --count;
        return false;
    }
    LONG count;
    const LONG maximum;
};

}  // namespace

// ---- mutexes ----

bool MutexObj::isSignaled(DWORD tid) const {
    if (owner == tid) return true;
    // The process-level state is asked about only when no thread here owns the mutex; a recursive
    // wait by the owner is answered above without it.
    return owner == 0 && processReady();
}

// Needs a preceding isSignaled(tid) under the same lock. A repeat by the owner only raises count;
// a first acquire also records the mutex with the thread, so that abandonMutexes can find it
// later.
bool MutexObj::acquire(DWORD tid) {
    if (owner == tid) {
        ++count;
        return false;
    }
    processTaken();
    owner = tid;
    count = 1;
    if (auto t = findThread(tid)) t->ownedMutexes.push_back(std::static_pointer_cast<Waitable>(shared_from_this()));
    // Read and cleared together, so only the first taker after an abandonment is told of it.
    bool ab = abandoned;
    abandoned = false;
    return ab;
}

// Drops m from the thread's list, along with any entries whose mutex no longer exists.
static void dropOwned(ThreadObj &t, MutexObj *m) {
    auto &v = t.ownedMutexes;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [m](const std::weak_ptr<Waitable> &w) {
                               auto p = w.lock();
                               return !p || p.get() == m;
                           }),
            v.end());
}

// Frees every mutex that t still owns and marks it abandoned. Needs engineLock(), as it changes
// ownership and runs the waiters.
void abandonMutexes(ThreadObj &t) {
    auto owned = std::move(t.ownedMutexes);
    t.ownedMutexes.clear();
    for (auto &w : owned) {
        auto p = std::static_pointer_cast<MutexObj>(w.lock());
        if (!p || p->owner != t.tid) continue;
        p->owner = 0;
        p->count = 0;
        // Must be set before notifyWaiters, since a waiter may acquire the mutex inside that call
        // and has to see the flag to get its WAIT_ABANDONED result.
        p->abandoned = true;
        notifyWaiters(*p);
        // If a waiter in this process has just taken the mutex, owner is no longer 0 and the
        // process-level hold must stay with it.
        if (p->owner == 0) p->processRelease(true);
    }
}

}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return waitCore(1, &hHandle, FALSE, dwMilliseconds, nullptr);
}

RKP_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                            DWORD dwMilliseconds) {
    if (nCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return waitCore(nCount, lpHandles, bWaitAll, dwMilliseconds, nullptr);
}

RKP_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                   LPCSTR lpName) {
    bool global;
    DWORD err;
    std::string name = normaliseName(lpName, &global, &err);
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    auto make = [&] { return std::make_shared<EventObj>(bManualReset != FALSE, bInitialState != FALSE); };
    // An unnamed event cannot be reached by another thread until its handle exists, so no lock is
    // needed.
    if (name.empty()) return finishCreate(make(), false);
    std::shared_ptr<EventObj> o;
    bool existed;
    {
        std::lock_guard<std::mutex> g(engineLock());
        // The prefix goes back into the key, so "Global\x" and plain "x" are different objects; a
        // plain name cannot imitate it because backslashes are refused. If the event exists, make
        // is not called and the requested mode and state are ignored.
        o = namedObject<EventObj>((global ? "Global\\" : "") + name, Kind::Event, true, make, &existed, &err);
    }
    if (!o) {
        SetLastError(err);
        return nullptr;
    }
    return finishCreate(o, existed);
}

RKP_API HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) {
    bool global;
    DWORD err;
    std::string name = normaliseName(lpName, &global, &err);
    // Creating without a name is fine, but opening needs one to look for.
    if (!err && name.empty()) err = ERROR_INVALID_PARAMETER;
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    std::shared_ptr<EventObj> o;
    bool existed;
    {
        std::lock_guard<std::mutex> g(engineLock());
        o = namedObject<EventObj>((global ? "Global\\" : "") + name, Kind::Event, false,
                                  [] { return std::shared_ptr<EventObj>(); }, &existed, &err);
    }
    if (!o) {
        SetLastError(err);
        return nullptr;
    }
    return insertHandle(o);
}

RKP_API BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto e = lookupAs<EventObj>(hEvent, Kind::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    unsigned st = e->state.load();
    // A failed exchange reloads st, so if a wait starts looking in the meantime the loop ends and
    // the locked path takes over.
    while (EventObj::nobodyLooks(st))  // nobody to tell: set it in one step
        if (e->state.compare_exchange_weak(st, st | EventObj::kSet)) return TRUE;
    // Declared before the guard and therefore destroyed after it, once the engine lock has been
    // released. The same order matters wherever these two appear together.
    WakeAfterUnlock wakes;
    std::lock_guard<std::mutex> g(engineLock());
    e->state.fetch_or(EventObj::kSet);
    notifyWaiters(*e);
    return TRUE;
}

RKP_API BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto e = lookupAs<EventObj>(hEvent, Kind::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Resetting an event that is not set changes nothing and tells nobody: most resets
    // (before an operation starts, often twice) need not take the engine's lock.
    unsigned st = e->state.load();
    while (EventObj::nobodyLooks(st) || !(st & EventObj::kSet)) {
        if (!(st & EventObj::kSet)) return TRUE;
        if (e->state.compare_exchange_weak(st, 0)) return TRUE;
    }
    std::lock_guard<std::mutex> g(engineLock());
    e->state.fetch_and(~EventObj::kSet);
    return TRUE;
}

RKP_API BOOL WINAPI PulseEvent(HANDLE hEvent) {
    auto e = lookupAs<EventObj>(hEvent, Kind::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WakeAfterUnlock wakes;
    std::lock_guard<std::mutex> g(engineLock());
    // Releases the waiters there are now, then resets; with none it only resets.
    if (!EventObj::nobodyLooks(e->state.load())) {
        // With a manual-reset event every waiter that can be satisfied is released; with an
        // auto-reset one the first to acquire it clears the signal, so at most one gets through.
        e->state.fetch_or(EventObj::kSet);
        notifyWaiters(*e);
    }
    e->state.fetch_and(~EventObj::kSet);
    return TRUE;
}

RKP_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    bool global;
    DWORD err;
    std::string name = normaliseName(lpName, &global, &err);
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    // Only mutexes take this separate route for global names; events and semaphores keep theirs in
    // this process's map.
    if (global) return createGlobalMutex(name, bInitialOwner, false);
    ThreadObj &self = currentThread();
    auto make = [] { return std::make_shared<MutexObj>(); };
    std::shared_ptr<MutexObj> o;
    bool existed = false;
    {
        // Creation and the initial acquire share one locked section, so no other thread can open a
        // new named mutex and take it before its creator does.
        std::lock_guard<std::mutex> g(engineLock());
        if (name.empty())
            o = make();
        else
            o = namedObject<MutexObj>(name, Kind::Mutex, true, make, &existed, &err);
        // An existing mutex is opened as it is: the initial ownership is not granted.
        if (o && bInitialOwner && !existed) o->acquire(self.tid);
    }
    if (!o) {
        SetLastError(err);
        return nullptr;
    }
    return finishCreate(o, existed);
}

RKP_API HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR lpName) {
    bool global;
    DWORD err;
    std::string name = normaliseName(lpName, &global, &err);
    if (!err && name.empty()) err = ERROR_INVALID_PARAMETER;
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    if (global) return createGlobalMutex(name, FALSE, true);
    std::shared_ptr<MutexObj> o;
    bool existed;
    {
        std::lock_guard<std::mutex> g(engineLock());
        o = namedObject<MutexObj>(name, Kind::Mutex, false,
                                  [] { return std::shared_ptr<MutexObj>(); }, &existed, &err);
    }
    if (!o) {
        SetLastError(err);
        return nullptr;
    }
    return insertHandle(o);
}

RKP_API BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto m = lookupAs<MutexObj>(hMutex, Kind::Mutex);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ThreadObj &self = currentThread();
    WakeAfterUnlock wakes;
    std::lock_guard<std::mutex> g(engineLock());
    if (m->owner != self.tid || m->count == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Each successful wait needs its own release: after three acquires by the same thread, the
    // first two releases only lower count and the third frees the mutex.
    if (--m->count == 0) {
        m->owner = 0;
        dropOwned(self, m.get());
        notifyWaiters(*m);
        // Waiters in this process are served first; the process-level hold is given up only if
        // none of them took the mutex.
        if (m->owner == 0) m->processRelease(false);
    }
    return TRUE;
}

RKP_API HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                                       LPCSTR lpName) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool global;
    DWORD err;
    std::string name = normaliseName(lpName, &global, &err);
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    auto make = [&] { return std::make_shared<SemaphoreObj>(lInitialCount, lMaximumCount); };
    if (name.empty()) return finishCreate(make(), false);
    std::shared_ptr<SemaphoreObj> o;
    bool existed;
    {
        std::lock_guard<std::mutex> g(engineLock());
        o = namedObject<SemaphoreObj>((global ? "Global\\" : "") + name, Kind::Semaphore, true, make,
                                      &existed, &err);
    }
    if (!o) {
        SetLastError(err);
        return nullptr;
    }
    return finishCreate(o, existed);
}

RKP_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    auto s = lookupAs<SemaphoreObj>(hSemaphore, Kind::Semaphore);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WakeAfterUnlock wakes;
    std::lock_guard<std::mutex> g(engineLock());
    // Written as a subtraction because count + lReleaseCount could overflow a LONG. With maximum 5
    // and count 3, releasing 2 is accepted while 3 fails and leaves the count unchanged.
    if (lReleaseCount > s->maximum - s->count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount) *lpPreviousCount = s->count;
    s->count += lReleaseCount;
    notifyWaiters(*s);
    return TRUE;
}

// ---- critical sections: a recursive pthread mutex behind LockSemaphore ----

static pthread_mutex_t *csMutex(LPCRITICAL_SECTION cs, bool create) {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees a fully initialised mutex.
    auto *m = static_cast<pthread_mutex_t *>(__atomic_load_n(&cs->LockSemaphore, __ATOMIC_ACQUIRE));
    if (m || !create) return m;
    // Never initialised: make one rather than crash.
    static std::mutex initLock;
    std::lock_guard<std::mutex> g(initLock);
    // Look again under initLock, as another thread may have created the mutex since the first
    // test; a second one would leave two threads locking different mutexes.
    m = static_cast<pthread_mutex_t *>(cs->LockSemaphore);
    if (!m) {
        m = new pthread_mutex_t;
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(m, &a);
        pthread_mutexattr_destroy(&a);
        __atomic_store_n(&cs->LockSemaphore, (HANDLE)m, __ATOMIC_RELEASE);
    }
    return m;
}

// Overwrites every field without reading it, so the memory may hold anything beforehand. It must
// not be run on a section in use, since the mutex in it would be replaced.
RKP_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    cs->DebugInfo = nullptr;
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
    cs->SpinCount = 0;
    cs->LockSemaphore = nullptr;
    csMutex(cs, true);
}

RKP_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    InitializeCriticalSection(cs);
    // The spin count is only stored; EnterCriticalSection does not consult it.
    if (cs) cs->SpinCount = spin;
    return TRUE;
}

RKP_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    pthread_mutex_lock(csMutex(cs, true));
    // Changed only once the mutex is held. The owner is recorded on the outermost entry, and
    // nested entries just raise the count.
    if (++cs->RecursionCount == 1) cs->OwningThread = (HANDLE)(uintptr_t)GetCurrentThreadId();
}

RKP_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return FALSE;
    // The mutex is recursive, so this succeeds again for a thread already inside and fails only
    // when it cannot be locked at once.
    if (pthread_mutex_trylock(csMutex(cs, true)) != 0) return FALSE;
    if (++cs->RecursionCount == 1) cs->OwningThread = (HANDLE)(uintptr_t)GetCurrentThreadId();
    return TRUE;
}

RKP_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    pthread_mutex_t *m = csMutex(cs, false);
    if (!m) return;
    // Only the owner may leave; anyone else's call changes nothing.
    if (cs->OwningThread != (HANDLE)(uintptr_t)GetCurrentThreadId() || cs->RecursionCount <= 0) return;
    // The bookkeeping must be finished before the unlock; clearing the owner afterwards could wipe
    // out the entry of the next thread to get in.
    if (--cs->RecursionCount == 0) cs->OwningThread = nullptr;
    pthread_mutex_unlock(m);
}

// No thread may be inside or waiting, because destroying a locked pthread mutex is undefined. With
// the pointer cleared, a second delete does nothing and a later Enter creates a new mutex.
RKP_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    auto *m = static_cast<pthread_mutex_t *>(cs->LockSemaphore);
    cs->LockSemaphore = nullptr;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
    if (m) {
        pthread_mutex_destroy(m);
        delete m;
    }
}

RKP_END_DECLS

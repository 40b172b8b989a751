// Must not compile under ./rk locks: a field guarded by a lock, written without it. If this
// compiles, the lock annotations check nothing.
#include "util/lock.h"

struct Guarded {
    RkLock lock;
    int value RK_GUARDED_BY(lock) = 0;
};

void Unguarded(Guarded &g) { g.value = 1; }
void Guarded_(Guarded &g) {
    RkGuard hold(g.lock);
    g.value = 2;
}

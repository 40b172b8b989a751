// The handle table: reference-counted kernel objects behind small handle values.
#include "kobj.h"

#include <deque>
#include <atomic>
#include <new>

namespace rkp {
namespace {

// Handle values are multiples of 4 below 2^31, carrying a slot index and a generation
// so that a closed handle is not taken for the next object in its slot.
constexpr uintptr_t kIndexBits = 20;
constexpr uintptr_t kMaxSlots = (uintptr_t(1) << kIndexBits) - 2;
constexpr uintptr_t kGenMask = 0x1FF;

// Lookups take no table lock, only their slot's: chunks of slots are made once and never
// move, so that threads of different ports never meet in here.
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunks = uint32_t((kMaxSlots + kChunkSlots - 1) / kChunkSlots);

struct Slot {
    std::mutex lock;
    std::shared_ptr<Object> obj;
    uint32_t gen = 0;
};

struct Table {
    std::mutex lock;  // for inserting and closing
    std::atomic<Slot *> chunks[kChunks] = {};
    uint32_t used = 0;               // slots handed out so far
    std::deque<uint32_t> freeSlots;  // oldest freed first, to keep values apart
};

Table &table() {
    static Table *t = new Table;  // lives as long as the process: threads may outlive main
    return *t;
}

Slot *slotAt(Table &t, uint32_t idx) {
    Slot *c = t.chunks[idx >> kChunkBits].load(std::memory_order_acquire);
    return c ? &c[idx & (kChunkSlots - 1)] : nullptr;
}

HANDLE encode(uint32_t idx, uint32_t gen) {
    return reinterpret_cast<HANDLE>(((uintptr_t(gen) & kGenMask) << (kIndexBits + 2)) |
                                    ((uintptr_t(idx) + 1) << 2));
}

bool decode(HANDLE h, uint32_t *idx, uint32_t *gen) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || (v & 3) != 0 || v > 0x7FFFFFFFu) return false;
    uintptr_t i = (v >> 2) & ((uintptr_t(1) << kIndexBits) - 1);
    if (i == 0) return false;
    *idx = uint32_t(i - 1);
    *gen = uint32_t(v >> (kIndexBits + 2));
    return true;
}

}  // namespace

HANDLE insertHandle(std::shared_ptr<Object> obj) {
    if (!obj) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uint32_t idx;
    if (t.freeSlots.size() > 64 || (t.used >= kMaxSlots && !t.freeSlots.empty())) {
        idx = t.freeSlots.front();
        t.freeSlots.pop_front();
    } else if (t.used < kMaxSlots) {
        idx = t.used;
        auto &chunk = t.chunks[idx >> kChunkBits];
        if (!chunk.load(std::memory_order_relaxed)) {
            Slot *c = new (std::nothrow) Slot[kChunkSlots];
            if (!c) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            chunk.store(c, std::memory_order_release);
        }
        ++t.used;
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Slot &s = *slotAt(t, idx);
    std::lock_guard<std::mutex> sg(s.lock);
    s.obj = std::move(obj);
    return encode(idx, s.gen);
}

std::shared_ptr<Object> lookupHandle(HANDLE h) {
    uint32_t idx, gen;
    if (!decode(h, &idx, &gen)) return nullptr;
    Slot *s = slotAt(table(), idx);
    if (!s) return nullptr;
    std::lock_guard<std::mutex> sg(s->lock);
    if (s->gen != gen) return nullptr;
    return s->obj;
}

}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (hObject == GetCurrentThread()) return TRUE;  // pseudo handle: nothing to close
    uint32_t idx, gen;
    std::shared_ptr<Object> obj;
    if (decode(hObject, &idx, &gen)) {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        if (Slot *s = slotAt(t, idx)) {
            std::lock_guard<std::mutex> sg(s->lock);
            if (s->obj && s->gen == gen) {
                obj = std::move(s->obj);
                s->obj.reset();
                s->gen = (gen + 1) & kGenMask;
                t.freeSlots.push_back(idx);
            }
        }
    }
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->onClose();
    obj.reset();  // the object goes when its last handle and user have gone
    return TRUE;
}

RKP_END_DECLS

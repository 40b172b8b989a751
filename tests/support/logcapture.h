// Collects the exact diagnostic texts the library passes to RkDebugOut.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "rkuiext.h"

namespace rktest {

// Registers its static sink for the object's lifetime and stores the texts it receives under a
// mutex; queries work on a copy taken under the same lock. The destructor passes nulls, not an
// earlier sink, so lifetimes of captures should not overlap.
class LogCapture {
public:
    LogCapture() { RkDebugSetCapture(&LogCapture::sink, this); }
    ~LogCapture() { RkDebugSetCapture(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::vector<std::string> lines() {
        std::lock_guard lk(m_);
        return lines_;
    }
    bool has(const std::string &text) { return count(text) > 0; }
    int count(const std::string &text) {
        int n = 0;
        // Compares whole texts, so a fragment of a stored line counts as 0.
        for (auto &l : lines()) n += l == text;
        return n;
    }
    void clear() {
        std::lock_guard lk(m_);
        lines_.clear();
    }

private:
    static void sink(void *ctx, int, const char *text) {
        auto *self = static_cast<LogCapture *>(ctx);
        std::lock_guard lk(self->m_);
        self->lines_.push_back(text);
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace rktest

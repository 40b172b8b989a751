// A synchronous request on a thread of its own, while the test's thread serves the port
// window (the request's answer is assembled there).
#pragma once

#include <rkcom.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/client.h"

namespace rktest {

struct SyncCall {
    LONG result = -2;
    std::atomic<bool> done{false};
    std::thread t;
    SyncCall(HWND h, WORD mode, const std::vector<BYTE> &req, std::vector<BYTE> &answer, DWORD timeOut,
             RKBLOCKPROC cb = nullptr, DWORD_PTR user = 0)
        : t([this, h, mode, timeOut, cb, user, &req, &answer] {
              result = RkSimpleDataGet2(h, mode, req.data(), (DWORD)req.size(), answer.data(), (DWORD)answer.size(),
                                        timeOut, cb, user);
              done = true;
          }) {}
    ~SyncCall() {
        if (t.joinable()) t.join();
    }
    // Serves the port until the request has returned; its result.
    LONG finish(int ms = 10000) {
        bool ended = Client::pump(ms, [&] { return done.load(); });
        t.join();
        EXPECT_TRUE(ended) << "the request did not end within its time-out";
        return result;
    }
};

}  // namespace rktest

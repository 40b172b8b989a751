// Pieces the framed-protocol tests of every byte-stream transport share: the simulator's
// framed personality, request patterns, and the noise run.
#pragma once

#include <rksim/sim.hpp>

#include <gtest/gtest.h>
#include <rkcom.h>

#include <functional>
#include <random>

namespace rktest {

inline rksim::Config FramedSim(std::function<std::optional<rksim::Bytes>(const rksim::FramedRequest &)> answer) {
    rksim::Config cfg;
    cfg.personality = rksim::Personality::Framed;
    cfg.framed.answer = std::move(answer);
    return cfg;
}

inline rksim::Bytes Pattern(size_t n, unsigned seed) {
    rksim::Bytes b(n);
    std::mt19937 g(seed);
    for (auto &x : b) x = (BYTE)g();
    return b;
}

// Answers whose size the request's first two bytes carry (high byte first).
inline std::function<std::optional<rksim::Bytes>(const rksim::FramedRequest &)> SizedAnswers() {
    return [](const rksim::FramedRequest &r) -> std::optional<rksim::Bytes> {
        size_t n = r.data.size() >= 2 ? (r.data[0] << 8 | r.data[1]) : 0;
        return rksim::seeded_bytes(r.data, n);
    };
}

// An instrument with SizedAnswers on a line that flips and drops bytes both ways.
inline rksim::Config NoisyFramedSim(std::uint64_t seed) {
    rksim::Config cfg = FramedSim(SizedAnswers());
    cfg.line.seed = seed;
    cfg.line.to_host.flip_one_in = 1000;
    cfg.line.to_host.drop_one_in = 10000;
    cfg.line.from_host.flip_one_in = 1000;
    cfg.line.from_host.drop_one_in = 10000;
    cfg.framed.ack_timeout_ms = 400;
    cfg.framed.frame_timeout_ms = 150;
    return cfg;
}

// Runs requests of random sizes up to maxSize through request (request, answer buffer,
// time-out -> its result) against a NoisyFramedSim: each ends with the exact answer or with
// -1 (then flush runs), never with a wrong one, and within its time-out and a margin.
// Returns the number answered exactly, -1 after a wrong answer.
inline int RunNoisyRequests(int requests, size_t maxSize, unsigned seed,
                            const std::function<LONG(const rksim::Bytes &, rksim::Bytes &, DWORD)> &request,
                            const std::function<void()> &flush) {
    std::mt19937 g(seed);
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        size_t reqSize = 2 + g() % (maxSize - 2), ansSize = g() % maxSize;
        rksim::Bytes req = Pattern(reqSize, i);
        req[0] = (BYTE)(ansSize >> 8);
        req[1] = (BYTE)ansSize;
        rksim::Bytes answer(maxSize + 16);
        auto t0 = GetTickCount();
        LONG r = request(req, answer, 2000);
        EXPECT_LT(GetTickCount() - t0, 2000u + 4000u) << i;
        if (r < 0) {
            flush();
            continue;
        }
        bool exact = (size_t)r == ansSize &&
                     rksim::Bytes(answer.begin(), answer.begin() + r) == rksim::seeded_bytes(req, ansSize);
        EXPECT_TRUE(exact) << "request " << i << ": " << r << " bytes, " << ansSize << " expected";
        if (!exact) return -1;  // a wrong answer ends the run
        ++ok;
    }
    return ok;
}

}  // namespace rktest

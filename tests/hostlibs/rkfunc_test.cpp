#include "rkfunc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SwapBytesInlpWord, ExchangesTheTwoBytesInPlace)
{
    const WORD cases[][2] = {{0x1234, 0x3412}, {0x00FF, 0xFF00}, {0x0000, 0x0000}, {0xABAB, 0xABAB}};
    for (const auto &c : cases) {
        WORD w = c[0];
        SwapBytesInlpWord(&w);
        EXPECT_EQ(w, c[1]);
        SwapBytesInlpWord(&w);
        EXPECT_EQ(w, c[0]);
    }
}

TEST(SwapBytesInlpWord, BigEndianFieldOfAFrameReadsInHostOrder)
{
    // Address byte, then block number 0x0102 and block count 0x0A0B, big-endian, at
    // the odd offsets 1 and 3 of a receive buffer.
    BYTE frame[8] = {0x7E, 0x01, 0x02, 0x0A, 0x0B, 0x05, 0xEE, 0xEE};
    SwapBytesInlpWord(reinterpret_cast<WORD *>(frame + 1));
    SwapBytesInlpWord(reinterpret_cast<WORD *>(frame + 3));
    WORD block, count;
    std::memcpy(&block, frame + 1, 2);
    std::memcpy(&count, frame + 3, 2);
    EXPECT_EQ(block, 0x0102);
    EXPECT_EQ(count, 0x0A0B);
    EXPECT_EQ(frame[0], 0x7E);  // neighbours untouched
    EXPECT_EQ(frame[5], 0x05);
}

TEST(SwapBytesInlpWord, NullIsIgnored)
{
    SwapBytesInlpWord(nullptr);
    SUCCEED();
}

}  // namespace

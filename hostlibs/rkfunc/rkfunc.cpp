#include "rkfunc.h"

extern "C" void WINAPI SwapBytesInlpWord(WORD *pw)
{
    if (!pw)
        return;
    // Byte by byte, so that an unaligned word inside a frame buffer is fine too.
    BYTE *p = reinterpret_cast<BYTE *>(pw);
    BYTE t = p[0];
    p[0] = p[1];
    p[1] = t;
}

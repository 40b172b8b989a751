/* rkfunc: the suite's helper library (the part rkcom uses). */
#ifndef RKFUNC_H
#define RKFUNC_H

#include <windows.h>

#if defined(_WIN32)
#  if defined(RKFUNC_BUILD)
#    define RKFUNC_API __declspec(dllexport)
#  else
#    define RKFUNC_API __declspec(dllimport)
#  endif
#else
#  define RKFUNC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exchanges the two bytes of *pw in place; a big-endian field read from a frame
 * then holds its value in host order. NULL is ignored. */
RKFUNC_API void WINAPI SwapBytesInlpWord(WORD *pw);

#ifdef __cplusplus
}
#endif

#endif

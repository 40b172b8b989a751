// Internal interface of RKUIEXT: the portable parts call the per-system files
// (*_posix.cpp, *_win32.cpp) through these.
#pragma once

#include "rkuiext.h"

#include <cstdarg>
#include <cstddef>
#include <string>

namespace rkui {

// Formats with the Windows data model ("%lx" takes 32 bits). Appends to out.
void FormatV(std::string &out, const char *fmt, va_list ap);

// Sends one text to the capture function and the RKCOM_LOG sink. Keeps the last
// error and errno.
void Emit(int level, const char *text, size_t len);

// The RKCOM_LOG sink, opened on first use.
bool SinkActive();
void SinkWrite(const char *line, size_t len);
// Local time as "HH:MM:SS.mmm", NUL-terminated; returns the length.
size_t TimeStamp(char *buf, size_t cap);

}  // namespace rkui

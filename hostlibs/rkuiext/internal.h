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
// Whether a line would reach a capture function or the sink.
bool Heard();

// The RKCOM_LOG sink, opened on first use.
bool SinkActive();
void SinkWrite(const char *line, size_t len);
// Local time as "HH:MM:SS.mmm", NUL-terminated; returns the length.
size_t TimeStamp(char *buf, size_t cap);

}  // namespace rkui

// ---- windows of the library ----

#ifndef SS_CENTER
#define SS_CENTER 0x00000001L
#endif
#ifndef BS_DEFPUSHBUTTON
#define BS_DEFPUSHBUTTON 0x00000001L
#endif
#ifndef DS_MODALFRAME
#define DS_MODALFRAME 0x80L
#endif
#ifndef BM_CLICK
#define BM_CLICK 0x00F5
#endif
#ifndef BN_CLICKED
#define BN_CLICKED 0
#endif

namespace rkui {

// The cancel dialog "USERABORT", in dialog units, as the library's resource has it.
struct DialogItem {
    const char *cls;  // "STATIC" or "BUTTON"
    int id;
    const char *text;
    short x, y, cx, cy;
    DWORD style;
};
struct DialogDesc {
    short x, y, cx, cy;
    DWORD style;
    const char *title;
    DialogItem items[2];
};
extern const DialogDesc kUserAbortDialog;

// The library's strings the cancel dialog uses, for a module that has none.
const char *BuiltinString(UINT id);

// Private message to our windows: go away without a word (the hide call from a
// thread that does not own the window).
constexpr UINT kMsgQuietClose = WM_APP + 0x0A1;

// The module handle our window classes belong to.
HINSTANCE SelfInstance();

// Cancel dialog, per system: creates it on the calling thread from hInst's
// "USERABORT" resource (or kUserAbortDialog) and returns it; finds a control.
HWND UaCreate(HINSTANCE hInst, HWND hOwner);
HWND UaItem(HWND dlg, int id);

// Cancel dialog, portable: called by the dialog's window procedure.
void UaOnCancel(HWND dlg);     // the user cancelled: close, tell the port window
void UaOnDestroyed(HWND dlg);  // the dialog is going away, for whatever reason

// Message window, per system: created on the calling thread, shows `text`.
HWND MessageWindowCreate(HWND hOwner, UINT style, const char *text);
void MessageWindowDestroyed(HWND wnd);

}  // namespace rkui

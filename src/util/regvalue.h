// The library's settings: values under HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rkcom,
// read where they are used.
#pragma once

#include <windows.h>

// A 4-byte value; false when the key or the value is missing or the value has another size.
// type, when given, receives its registry type (REG_DWORD for a dword: value).
bool RkReadSettingDword(const char *name, DWORD *value, DWORD *type = nullptr);
// A text value (REG_SZ), terminated within cch; false when missing, empty or not text.
bool RkReadSettingText(const char *name, char *buf, DWORD cch);

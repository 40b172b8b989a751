// On Windows rkcom loads FTDI's own D2XX library.
#include "transport/ftdi.h"

HMODULE RkFtdiLoadLibrary() { return LoadLibraryA("ftd2xx.DLL"); }

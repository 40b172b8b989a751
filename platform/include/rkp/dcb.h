/* Parsing of mode-command device-control strings into a DCB. */
#ifndef RKP_DCB_H
#define RKP_DCB_H

#include "types.h"
#include "commtypes.h"

RKP_BEGIN_DECLS

/* Fills the members of *lpDCB that the text names (and DCBlength). Both forms of the mode
 * syntax are accepted, each optionally after "COMn:" (n 1..256):
 *   old: baud[,parity[,data[,stop[,x|p]]]]     e.g. "9600,n,8,1", "COM1:96,E,7,1.5,x"
 *   new: baud=b parity=p data=d stop=s to=on|off xon=on|off odsr=on|off octs=on|off
 *        dtr=on|off|hs rts=on|off|hs|tg idsr=on|off
 * A rejected text leaves the DCB untouched: FALSE with ERROR_INVALID_PARAMETER. */
RKP_API BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB);

RKP_END_DECLS

#ifndef BuildCommDCB
#define BuildCommDCB BuildCommDCBA
#endif

#endif

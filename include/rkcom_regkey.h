/* The registry key of rkcom's settings, under HKEY_LOCAL_MACHINE. COM port mappings (the
 * POSIX build's "COMn" values) live in its subkey "Ports". */
#ifndef RKCOM_REGKEY_H
#define RKCOM_REGKEY_H

#define RKCOM_REG_KEY "Software\\Quendal\\pelmira\\rkcom"

#endif

// Comm devices: errno and DCB <-> termios mapping.
#include "comm_device.h"

namespace rkp {
namespace commdev {
namespace {

// One baud rate and its termios code. The table is searched in both directions, so each rate and
// each code may appear only once.
struct Speed {
    DWORD baud;
    speed_t code;
};

// Rates that the platform's headers may lack are compiled in conditionally. A rate missing here is
// one that validateDcb refuses.
const Speed kSpeeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

}  // namespace

// Several errno values share one Win32 code, so the mapping cannot be reversed; an errno not
// listed becomes ERROR_GEN_FAILURE.
DWORD errnoToWin32(int e) {
    switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
        return ERROR_INVALID_FUNCTION;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// On failure *out keeps its old value, which dcbToTermios uses to supply a default.
bool baudToSpeed(DWORD baud, speed_t *out) {
    for (const Speed &s : kSpeeds)
        if (s.baud == baud) {
            *out = s.code;
            return true;
        }
    return false;
}

// 0 means the code is not in the table. B0 is not listed either, so it also gives 0.
DWORD speedToBaud(speed_t code) {
    for (const Speed &s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

// Windows' own checks of a DCB (kernel32 and the serial driver).
DWORD validateDcb(const DCB &d, size_t inQueue) {
    // The speed itself is not needed, only whether the table has the rate.
    speed_t sp;
    if (!baudToSpeed(d.BaudRate, &sp)) return ERROR_INVALID_PARAMETER;
    if (d.ByteSize < 5 || d.ByteSize > 8) return ERROR_INVALID_PARAMETER;
    // The parity constants run from NOPARITY (0) to SPACEPARITY (4) and the field is unsigned, so
    // one upper bound covers the range.
    if (d.Parity > SPACEPARITY) return ERROR_INVALID_PARAMETER;
    if (d.StopBits > TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
    // 1.5 stop bits exist only with 5 data bits, and 2 only with 6 to 8.
    if (d.ByteSize == 5 && d.StopBits == TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
    if (d.ByteSize != 5 && d.StopBits == ONE5STOPBITS) return ERROR_INVALID_PARAMETER;
    // Equal characters would make stop and resume indistinguishable; without software flow control
    // they do no harm and are accepted.
    if ((d.fOutX || d.fInX) && d.XonChar == d.XoffChar) return ERROR_INVALID_PARAMETER;
    if (d.XonLim > inQueue || d.XoffLim > inQueue) return ERROR_INVALID_PARAMETER;
#ifndef CMSPAR
    // Without CMSPAR, dcbToTermios has no case for these two and would silently send no parity.
    if (d.Parity == MARKPARITY || d.Parity == SPACEPARITY) return ERROR_NOT_SUPPORTED;
#endif
    return 0;
}

// The line settings of a DCB on top of the raw mode the device always runs in. Parity
// checking (fParity) is not handed to the terminal driver: with INPCK Linux would turn bad
// bytes into NULs, whereas Windows passes them on and reports the error.
void dcbToTermios(const DCB &d, termios *t) {
    // The structure is changed in place: flags an earlier setting left behind must be cleared
    // before the DCB's own are added, and bits not named here stay as they were.
    t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                              IXOFF | IXANY | INPCK | IGNPAR | IMAXBEL);
#ifdef IUCLC
    t->c_iflag &= ~(tcflag_t)IUCLC;
#endif
    t->c_oflag &= ~(tcflag_t)OPOST;
    t->c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP);
    // CSIZE is a field of several bits, so it has to be emptied before a CSx value is ORed in, or
    // the old and new sizes would mix.
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    t->c_cflag &= ~(tcflag_t)CMSPAR;
#endif
    // CREAD turns the receiver on, CLOCAL makes the driver ignore the carrier line, and HUPCL
    // drops the modem lines on the last close.
    t->c_cflag |= CREAD | CLOCAL | HUPCL;
    switch (d.ByteSize) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    default: t->c_cflag |= CS8; break;
    }
    switch (d.Parity) {
    case ODDPARITY: t->c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t->c_cflag |= PARENB; break;
#ifdef CMSPAR
    // With CMSPAR the parity bit is constant and PARODD selects its value: set for mark, clear for
    // space.
    case MARKPARITY: t->c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: t->c_cflag |= PARENB | CMSPAR; break;
#endif
    default: break;
    }
    // termios knows no 1.5 stop bits; a UART sends 1.5 for CSTOPB with 5 data bits.
    if (d.StopBits != ONESTOPBIT) t->c_cflag |= CSTOPB;
    // CRTSCTS covers both directions at once, so asking for either CTS or RTS handshaking turns on
    // both.
    if (d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE) t->c_cflag |= CRTSCTS;
    if (d.fOutX) t->c_iflag |= IXON;
    if (d.fInX) t->c_iflag |= IXOFF;
    t->c_cc[VSTART] = (cc_t)d.XonChar;
    t->c_cc[VSTOP] = (cc_t)d.XoffChar;
    // VMIN 1 keeps a non-blocking read at EAGAIN when idle, so 0 means a hung-up line.
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    // Stays in force if the rate is not in the table, since a failed lookup leaves sp alone.
    speed_t sp = B9600;
    baudToSpeed(d.BaudRate, &sp);
    cfsetispeed(t, sp);
    cfsetospeed(t, sp);
}

// The reverse of dcbToTermios, though not exact: a DCB with only CTS flow control comes back with
// RTS handshaking as well.
DCB dcbFromTermios(const termios &t) {
    DCB d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof(DCB);
    d.BaudRate = speedToBaud(cfgetospeed(&t));
    // An unlisted speed is reported as 9600, because a rate of 0 would fail validateDcb if the DCB
    // were applied again.
    if (d.BaudRate == 0) d.BaudRate = CBR_9600;
    d.fBinary = 1;
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    d.Parity = NOPARITY;
    if (t.c_cflag & PARENB) {
        bool odd = (t.c_cflag & PARODD) != 0;
#ifdef CMSPAR
        if (t.c_cflag & CMSPAR)
            d.Parity = odd ? MARKPARITY : SPACEPARITY;
        else
#endif
            d.Parity = odd ? ODDPARITY : EVENPARITY;
    }
    // The same flag reads as 1.5 stop bits with 5 data bits and as 2 otherwise, the only pairings
    // validateDcb accepts, so ByteSize must be set first.
    if (t.c_cflag & CSTOPB)
        d.StopBits = d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        d.StopBits = ONESTOPBIT;
    bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    d.fOutxCtsFlow = rtscts;
    d.fRtsControl = rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fOutX = (t.c_iflag & IXON) != 0;
    d.fInX = (t.c_iflag & IXOFF) != 0;
    d.XonChar = (char)t.c_cc[VSTART];
    d.XoffChar = (char)t.c_cc[VSTOP];
    // Equal characters, for example both 0, would fail validateDcb once fOutX or fInX is set; 17
    // and 19 are the usual ASCII XON and XOFF.
    if (d.XonChar == d.XoffChar) {
        d.XonChar = 17;
        d.XoffChar = 19;
    }
    // termios has no such limits, so these are fixed; both fit within kMinInQueue (4096) and pass
    // validateDcb for a queue of that size.
    d.XonLim = 2048;
    d.XoffLim = 512;
    return d;
}

}  // namespace commdev
}  // namespace rkp

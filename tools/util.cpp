// Text helpers, temporary files and the temporary registry.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "tool.h"

namespace rkt {

// Turns command-line text into bytes, numbers and ports, and bytes back into readable text. The
// largest path starts in resolvePort: a COM name maps straight to a port number, an FTDI name is
// looked up among the attached converters, and a device path gets a spare COM number through a
// temporary copy of the registry file, which RKCOM_REGISTRY then points to. The temporary
// directories are also kept in a global list, so that abandon can remove their files when no
// destructor will run. Malformed arguments raise UsageError, while things that fail on the machine
// raise Failure.
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- text -------------------------------------------------------------------------------

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps from the backslash to the letter after it; a backslash at the very end has no such
        // letter and is refused.
        if (++i >= s.size()) throw UsageError("a lone backslash ends the text \"" + s + "\"");
        char e = s[i];
        switch (e) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'e': out += '\x1b'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
            int v = 0, n = 0;
            // Takes at most two digits, so \x414 is the byte 0x41 followed by the character 4, and
            // \x4g is the byte 4 followed by g.
            while (n < 2 && i + 1 < s.size() && hexValue(s[i + 1]) >= 0) {
                v = v * 16 + hexValue(s[++i]);
                ++n;
            }
            if (n == 0) throw UsageError("\\x without hex digits in \"" + s + "\"");
            out += static_cast<char>(v);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                int v = e - '0', n = 1;
                // The first digit is already in v, so up to two more follow: \101 runs through 1
                // and 8 to 65, the letter A. Three digits can reach 511, hence the check against
                // 255 below; \400 is 256 and is refused.
                while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
                    v = v * 8 + (s[++i] - '0');
                    ++n;
                }
                if (v > 255) throw UsageError("octal escape above \\377 in \"" + s + "\"");
                out += static_cast<char>(v);
            } else {
                throw UsageError(std::string("unknown escape \\") + e + " in \"" + s + "\"");
            }
        }
    }
    return out;
}

std::string quoted(const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out = "\"";
    char buf[8];
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                // Two digits are written even for small bytes, so unescape reads the text back
                // unchanged: byte 1 followed by the letter a becomes \x01a, and unescape stops
                // after the 01.
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
    }
    return out + "\"";
}

std::string hexdump(const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    char buf[32];
    // One row for each 16 bytes, and no output at all for n of 0. Missing bytes in the last row
    // are padded with three blanks each, the width of a printed byte, so that the text column
    // stays aligned: 18 bytes give a second row at offset 00000010 with 2 bytes and 14 pads.
    for (size_t off = 0; off < n; off += 16) {
        snprintf(buf, sizeof buf, "%08zx ", off);
        out += buf;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (off + i < n) {
                snprintf(buf, sizeof buf, " %02x", p[off + i]);
                out += buf;
            } else {
                out += "   ";
            }
        }
        out += "  |";
        for (size_t i = 0; i < 16 && off + i < n; ++i) {
            unsigned char c = p[off + i];
            out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

long long parseNumber(const std::string &opt, const std::string &value, long long lo, long long hi, bool hex) {
    if (value.empty()) throw UsageError(opt + " needs a value");
    std::string v = value;
    // A bare "0x" is left as it is; strtoll then stops at the x and the check on *end refuses it.
    if (hex && v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v = v.substr(2);
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    long long n = strtoll(v.c_str(), &end, hex ? 16 : 10);
    if (errno || !end || *end || end == v.c_str() || v[0] == '-' || v[0] == '+')
        throw UsageError(opt + ": \"" + value + "\" is not a " + (hex ? "hex " : "") + "number");
    if (n < lo || n > hi)
        throw UsageError(opt + ": " + value + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
                         (hex ? ", hex" : "") + ")");
    return n;
}

// ---- temporary files ---------------------------------------------------------------------

namespace {
// Guards g_dirs, which holds the live TempDir objects without owning them: the constructor enters
// each one and the destructor takes it out.
std::mutex g_dirsLock;
std::vector<TempDir *> g_dirs;
}  // namespace

void abandon(const std::string &why) {
    fprintf(stderr, "rkcom: %s\n", why.c_str());
    // _exit neither flushes stdio nor runs destructors, so both the flushing and the removal of
    // temporary files are done by hand. The caller must not hold g_dirsLock, which is taken below.
    fflush(stdout);
    fflush(stderr);
    {
        std::lock_guard lk(g_dirsLock);
        for (TempDir *d : g_dirs) d->removeFiles();
    }
    _exit(kExitFailed);
}

TempDir::TempDir() {
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/rkcom-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw Failure(std::string("cannot make a temporary directory: ") + strerror(errno));
    path_ = buf.data();
    std::lock_guard lk(g_dirsLock);
    // The list keeps this address, so the object must stay where it was built; resolvePort holds
    // it through a unique_ptr for a PortName that is returned.
    g_dirs.push_back(this);
}

TempDir::~TempDir() {
    {
        std::lock_guard lk(g_dirsLock);
        // Leaves the list before the files go, so that abandon on another thread cannot pick up an
        // object that is being destroyed.
        g_dirs.erase(std::remove(g_dirs.begin(), g_dirs.end(), this), g_dirs.end());
    }
    removeFiles();
}

void TempDir::removeFiles() {
    // The files go first because rmdir removes just empty directories. Results are ignored: a name
    // that was handed out but not created does no harm, while a file made without file() keeps the
    // directory in place.
    for (auto &f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
}

std::string TempDir::file(const std::string &name) {
    std::string p = path_ + "/" + name;
    // Records the name for removeFiles but creates nothing; writing the file is up to the caller.
    files_.push_back(p);
    return p;
}

// ---- registry ----------------------------------------------------------------------------

static const char kPortsKey[] = "Software\\Quendal\\pelmira\\rkcom\\Ports";

static std::string regString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        // Backslash and quote are escaped as .reg strings require, while a path such as /dev/ttyS0
        // passes unchanged.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

ComNames::ComNames(const std::vector<std::pair<unsigned, std::string>> &map) {
    for (auto &[n, dev] : map) {
        std::string com = "COM" + std::to_string(n);
        if (!RkpSetComDevice(com.c_str(), dev.c_str())) throw Failure("cannot name " + com + " for " + dev);
        coms_.push_back(n);
    }
}

ComNames::~ComNames() {
    for (unsigned n : coms_) RkpSetComDevice(("COM" + std::to_string(n)).c_str(), nullptr);
}

std::string portsSection(const std::vector<std::pair<unsigned, std::string>> &map) {
    std::string s = std::string("[HKEY_LOCAL_MACHINE\\") + kPortsKey + "]\r\n";
    // The pair 200 and /dev/ttyS0 becomes the line "COM200"="/dev/ttyS0". The file header is not
    // written here but by TempRegistry.
    for (auto &[n, dev] : map) s += "\"COM" + std::to_string(n) + "\"=" + regString(dev) + "\r\n";
    return s;
}

TempRegistry::TempRegistry(TempDir &dir, const std::string &base, const std::string &body) {
    path_ = dir.file("rkcom.reg");
    std::ofstream f(path_, std::ios::binary);
    // A non-empty base has to bring its own header line, which currentRegistryText checks before
    // it returns any text.
    if (base.empty()) f << "Windows Registry Editor Version 5.00\r\n\r\n";
    else f << base << "\r\n\r\n";
    f << body << "\r\n";
    // Closing before the test brings out write errors that appear when the buffer is flushed. A
    // throw here comes before setenv, so the environment is still untouched.
    f.close();
    if (!f) throw Failure("cannot write the temporary registry " + path_);
    if (const char *old = getenv("RKCOM_REGISTRY")) {
        hadOld_ = true;
        old_ = old;
    }
    setenv("RKCOM_REGISTRY", path_.c_str(), 1);
    RkpRegistryReload();
}

TempRegistry::~TempRegistry() {
    // An earlier value that was empty is put back as empty, not unset. The reload follows the
    // change so that the library reads the restored file; the temporary file itself is left to its
    // TempDir.
    if (hadOld_) setenv("RKCOM_REGISTRY", old_.c_str(), 1);
    else unsetenv("RKCOM_REGISTRY");
    RkpRegistryReload();
}

std::vector<unsigned> mappedComNumbers() {
    std::vector<unsigned> out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // RegEnumValueA replaces cch with the length of the name it found, so the full size has to
        // be set again for each value.
        DWORD cch = sizeof name, type = 0, cb = 0;
        if (RegEnumValueA(key, i, name, &cch, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        // comNumber gives 0 for names outside COM1 to COM256, and those values are skipped.
        if (unsigned n = comNumber(name)) out.push_back(n);
    }
    RegCloseKey(key);
    return out;
}

std::string mappedDevice(unsigned com) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    char dev[1024] = {};
    // One byte is held back so that dev stays terminated even if the stored string has no zero at
    // its end. A value too long for the buffer makes the query fail and gives an empty result, as
    // an unmapped port does.
    DWORD cb = sizeof dev - 1, type = 0;
    std::string name = "COM" + std::to_string(com);
    std::string out;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(dev), &cb) == ERROR_SUCCESS &&
        type == REG_SZ)
        out = dev;
    RegCloseKey(key);
    return out;
}

std::string currentRegistryText() {
    const char *p = getenv("RKCOM_REGISTRY");
    // An empty variable counts as unset. A file that cannot be opened gives empty text, and
    // TempRegistry then starts a new file with its own header.
    std::string path = p && *p ? p : "/etc/rkcom/rkcom.reg";
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // A UTF-16 export cannot take our ASCII lines; its settings are then not kept.
    if ((text.size() >= 2 && ((unsigned char)text[0] == 0xFF || (unsigned char)text[0] == 0xFE)) ||
        (text.rfind("Windows Registry Editor Version 5.00", 0) != 0 && text.rfind("REGEDIT4", 0) != 0)) {
        fprintf(stderr, "rkcom: %s is not an ASCII .reg file; its settings do not apply to this port\n", path.c_str());
        return {};
    }
    return text;
}

unsigned comNumber(const std::string &s) {
    std::string t = s;
    if (t.rfind("\\\\.\\", 0) == 0) t = t.substr(4);
    // Zero means "not a COM name" throughout. The length check also makes t[3] exist for the digit
    // test, which refuses COM0 and COM01.
    if (t.size() < 4 || strncasecmp(t.c_str(), "COM", 3) != 0) return 0;
    size_t i = 3;
    if (t[i] < '1' || t[i] > '9') return 0;
    unsigned n = 0;
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) {
        n = n * 10 + static_cast<unsigned>(t[i] - '0');
        // Stopping here keeps a long run of digits from overflowing n.
        if (n > 256) return 0;
        ++i;
    }
    if (i < t.size() && t[i] == ':') ++i;
    // Whatever remains after the digits and one optional colon spoils the name: \\.\COM12: gives
    // 12, COM3x gives 0.
    return i == t.size() ? n : 0;
}

static int CALLBACK collectFtdi(DWORD index, LPCSTR serial, LPCSTR description, DWORD_PTR user) {
    reinterpret_cast<std::vector<FtdiDevice> *>(user)->push_back({index, serial, description});
    return 1;
}

std::vector<FtdiDevice> listFtdiDevices() {
    std::vector<FtdiDevice> out;
    RkUsbEnumClients(nullptr, collectFtdi, reinterpret_cast<DWORD_PTR>(&out));
    return out;
}

static PortName resolveFtdi(const std::string &arg) {
    std::string name = arg.substr(5);
    if (name.empty()) throw UsageError("port \"" + arg + "\" names no FTDI device (ftdi:SERIAL or ftdi:INDEX)");
    PortName pn;
    pn.wPhysComm = RKPHYS_FTDI;
    std::vector<FtdiDevice> devs = listFtdiDevices();
    auto bySerial = std::find_if(devs.begin(), devs.end(), [&](const FtdiDevice &d) { return d.serial == name; });
    auto it = bySerial;
    if (std::all_of(name.begin(), name.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); })) {
        // More than five digits cannot be a 16-bit index, so 0x10000 is used as a number past that
        // range and the search falls back to the serial. A short number is tried as an index
        // first: ftdi:1 picks device 1 even if another converter has the serial number 1.
        unsigned long index = name.size() > 5 ? 0x10000 : strtoul(name.c_str(), nullptr, 10);
        // Past the listed devices a number may still be a serial number of digits.
        it = std::find_if(devs.begin(), devs.end(), [&](const FtdiDevice &d) { return d.index == index; });
        if (it == devs.end()) it = bySerial;
        if (it == devs.end())
            throw Failure("no FTDI device " + name + " (" + std::to_string(devs.size()) +
                          " attached; 'rkcom list' shows them)");
    } else if (it == devs.end()) {
        throw Failure("no FTDI device with the serial number " + name + " ('rkcom list' shows the attached ones)");
    }
    pn.wPort = static_cast<WORD>(it->index);
    // The library opens a converter by its serial number: one that others share cannot be reached.
    const std::string &serial = it->serial;
    // The chosen device counts itself, so more than 1 means a duplicate. This also applies to a
    // device picked by index.
    if (std::count_if(devs.begin(), devs.end(), [&](const FtdiDevice &d) { return d.serial == serial; }) > 1)
        throw Failure("FTDI device " + std::to_string(pn.wPort) + " shares its serial number \"" + serial +
                      "\" with another converter; converters are opened by serial number, so none of them can be "
                      "told apart ('rkcom list' shows them)");
    pn.display = arg + " (FTDI device " + std::to_string(pn.wPort) + ")";
    return pn;
}

PortName resolvePort(const std::string &arg) {
    if (strncasecmp(arg.c_str(), "ftdi:", 5) == 0) return resolveFtdi(arg);
    PortName pn;
    if (unsigned n = comNumber(arg)) {
        pn.wPort = static_cast<WORD>(n - 1);
        pn.display = "COM" + std::to_string(n);
        pn.device = comDevicePath(n);
        return pn;
    }
    // A line on another machine is mapped as written: the library connects when it opens.
    bool remote = strncasecmp(arg.c_str(), "rfc2217://", 10) == 0 || strncasecmp(arg.c_str(), "socket://", 9) == 0;
    if (!remote && (arg.empty() || arg[0] != '/'))
        throw UsageError("port \"" + arg +
                         "\" is neither COMn (COM1 to COM256), a device path, rfc2217://HOST:PORT, socket://HOST:PORT "
                         "nor ftdi:SERIAL or ftdi:INDEX");
    struct stat st{};
    if (!remote && stat(arg.c_str(), &st) != 0)
        throw Failure("cannot use port " + arg + ": " + strerror(errno));
    if (!remote && !S_ISCHR(st.st_mode)) throw Failure("cannot use port " + arg + ": not a character device");
    // A COM number that the registry does not map yet; high ones, to stay clear of real ports.
    std::vector<unsigned> used = mappedComNumbers();
    unsigned n = 0;
    for (unsigned c = 200; c <= 256 && !n; ++c)
        if (std::find(used.begin(), used.end(), c) == used.end()) n = c;
    for (unsigned c = 199; c >= 1 && !n; --c)
        if (std::find(used.begin(), used.end(), c) == used.end()) n = c;
    if (!n) throw Failure("every COM number is mapped in the registry; name the port as COMn");
    pn.name = std::make_unique<ComNames>(std::vector<std::pair<unsigned, std::string>>{{n, arg}});
    pn.wPort = static_cast<WORD>(n - 1);
    pn.display = arg + " (as COM" + std::to_string(n) + ")";
    pn.device = remote ? std::string() : arg;  // only a path can be watched for going away
    return pn;
}

std::string comDevicePath(unsigned com) {
    std::string dev = mappedDevice(com);
    if (dev.empty()) return "/dev/ttyS" + std::to_string(com - 1);
    return dev[0] == '/' ? dev : std::string();
}

DWORD settingDword(const char *name, DWORD def) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RKCOM_REG_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return def;
    DWORD v = 0, cb = sizeof v, type = 0;
    LSTATUS st = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &cb);
    RegCloseKey(key);
    return st == ERROR_SUCCESS && type == REG_DWORD ? v : def;
}

DeviceWatch::DeviceWatch(const PortName &pn, std::string what)
    : path_(pn.device), display_(pn.display), what_(std::move(what)), t0_(Clock::now()) {}

void DeviceWatch::check() const {
    struct stat st{};
    if (path_.empty() || stat(path_.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
    char when[32];
    snprintf(when, sizeof when, "%.0f ms", msSince(t0_));
    abandon(display_ + " is gone " + when + " into " + what_ +
            " (its far end closed the line, or the device was unplugged): no answer can come");
}

// ---- results in words ----------------------------------------------------------------------

DWORD ymodemStartWaitMs() { return settingDword("ymodemwait", 60000); }

static std::string secondsText(DWORD ms) {
    char buf[32];
    if (ms % 1000 == 0) snprintf(buf, sizeof buf, "%lu s", static_cast<unsigned long>(ms / 1000));
    else snprintf(buf, sizeof buf, "%.3g s", ms / 1000.0);
    return buf;
}

std::string bytesText(long long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string ymodemResultText(LONG code, DWORD startWaitMs) {
    switch (code) {
    case 0: return "sent, end acknowledged";
    case -1: return "the file could not be opened";
    case -9997: return "a block was not accepted in 4 attempts (RKCOM_LOG=stderr shows why)";
    case -9998: return "cancelled by the receiver, or the end was not acknowledged";
    case -9999:
        return "no start (C) from the receiver within the start wait (" + secondsText(startWaitMs) +
               ", the setting \"ymodemwait\")";
    default: return "unknown result";
    }
}

std::string lastErrorText(DWORD err) {
    switch (err) {
    case 0: return "no error reported (the wait timed out)";
    case CSM_TIMEOUT: return "time-out reported by the port (CSM_TIMEOUT)";
    case CSM_NO_TX_DATA: return "acknowledgement without a transmission (CSM_NO_TX_DATA)";
    case CSM_RX_OVERFLOW: return "the answer is larger than the buffer (CSM_RX_OVERFLOW)";
    default: return "error " + std::to_string(err);
    }
}

}  // namespace rkt

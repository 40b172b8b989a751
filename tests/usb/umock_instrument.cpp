// The emulated instrument's device side: usbdevfs ioctls answered in umockdev's worker
// thread, which must never block (a read with nothing to give stays queued until its data
// or its cancel comes).
#include "umock_instrument.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace umock {

// Plays a USB device to a libusb client. The constructor connects handleIoctl to a umockdev
// handler and then publishes the device. A submitted URB goes to control, to bulkOut or, for a
// bulk read, into waitingIn; complete moves it to reapable, and a later reap ioctl hands it back.
// A header on the OUT endpoint starts a phase of the protocol, and serveIn gives waiting reads
// what that phase allows. The worker thread and the test's thread share this state under mu.
struct Instrument::State {
    UMockdevTestbed *tb = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    std::string syspath, devnode, serial, driver;
    uint32_t chunk = 64;
    std::mutex mu;
    bool gone = false, attached = false;
    bool driverBound = false;
    // Armed by silenceNextAnswer and used up by the next request received whole, when bulkOut
    // moves it into muteAnswer.
    bool silence = false;
    unsigned emptyReaps = 0;
    std::deque<UMockdevIoctlData *> reapable;  // completed URBs (owned references)
    std::deque<UMockdevIoctlData *> waitingIn;  // IN URBs with nothing to give yet
    // The transfer header protocol.
    enum { Idle, Chunk, Out, In } st = Idle;
    bool muteAnswer = false;  // the answer's chunk size never comes
    // The signed length from the last header: negative announces a request of that many bytes,
    // positive asks for an answer of at most that many.
    int64_t header = 0;
    uint32_t left = 0;
    // req gathers the pieces of a request. ans stays until the next whole request replaces it, so
    // a second positive header reads the same answer from its start.
    std::vector<uint8_t> req, ans;
    size_t ansPos = 0;
    // While set, bulk OUT transfers end with -EPIPE. Only USBDEVFS_CLEAR_HALT resets it; the
    // vendor reset does not.
    bool haltOut = false;
    Seen seen;
    // The instrument's own reference and the signal handler's: an ioctl the worker thread is
    // still handling when the instrument goes keeps the state alive until it returns.
    std::atomic<int> refs{1};

    // An URB sits in at most one of the two queues, because it leaves waitingIn before complete
    // queues it, so each reference is dropped once.
    ~State() {
        for (auto *d : reapable) g_object_unref(d);
        for (auto *d : waitingIn) g_object_unref(d);
    }
    // Has the signature of a GClosure notifier so that GLib can drop the handler's reference; the
    // destructor calls it directly for the instrument's own. Whichever comes last deletes the
    // state.
    static void Release(gpointer p, GClosure *) {
        auto *s = static_cast<State *>(p);
        if (--s->refs == 0) delete s;
    }

    std::vector<uint8_t> devDesc() const {
        return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x32, 0x72, 0x00, 0x01, 1, 2, 3, 1};
    }
    std::vector<uint8_t> cfgDesc() const {
        return {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                7, 5, 0x81, 2, 0x40, 0, 0, 7, 5, 0x02, 2, 0x40, 0, 0};
    }

    // Takes over the caller's reference to the URB, which then belongs to reapable. The status is
    // 0 or a negative errno, as usbdevfs reports it. Called with mu held.
    void complete(UMockdevIoctlData *urbData, int status, int actual) {
        auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
        urb->status = status;
        urb->actual_length = actual;
        reapable.push_back(urbData);
    }

    // Gives waiting reads what the protocol has for them; called with mu held.
    void serveIn() {
        // One pass serves one read, and one header can satisfy several: with two reads queued, the
        // first takes the chunk size and the second the start of the answer.
        while (!waitingIn.empty()) {
            UMockdevIoctlData *d = waitingIn.front();
            auto *urb = reinterpret_cast<usbdevfs_urb *>(d->data);
            auto *buf = static_cast<uint8_t *>(urb->buffer);
            int len = urb->buffer_length;
            // Only a positive header is muted, so a request header still gets its chunk size and
            // the request itself can be sent.
            if (st == Chunk && header > 0 && muteAnswer) {
                return;
            } else if (st == Chunk) {
                // The chunk size goes out low byte first, followed by four zero bytes: 300 becomes
                // 2C 01 00 00 00 00 00 00.
                uint8_t a[8] = {uint8_t(chunk), uint8_t(chunk >> 8), uint8_t(chunk >> 16), uint8_t(chunk >> 24)};
                int n = std::min(len, 8);
                memcpy(buf, a, size_t(n));
                st = header < 0 ? Out : In;
                if (st == In) {
                    ansPos = 0;
                    // The answer is cut to what the header asked for: a 3-byte answer to a header
                    // of 256 leaves 3 bytes to give.
                    left = uint32_t(std::min<size_t>(ans.size(), size_t(header)));
                }
                waitingIn.pop_front();
                complete(d, 0, n);
            } else if (st == In) {
                uint32_t give = std::min(uint32_t(len), left);
                memcpy(buf, ans.data() + ansPos, give);
                ansPos += give;
                left -= give;
                // A short read or the full header length ends the answer. With a header of 100, a
                // 32-byte answer and 16-byte reads, two reads come back full and a third completes
                // with 0 bytes, which tells the host that the answer is over.
                if (int(give) < len || ansPos == size_t(header)) st = Idle;
                waitingIn.pop_front();
                complete(d, 0, int(give));
            } else {
                return;  // nothing to give: the read waits (a NAKing device)
            }
        }
    }

    // buf holds the 8 setup bytes followed by the data stage, so buflen must be at least 8. The
    // result is the URB's status, and *actual counts data bytes without the setup.
    int control(uint8_t *buf, int buflen, int *actual) {
        uint8_t type = buf[0], request = buf[1];
        uint16_t value = uint16_t(buf[2] | (buf[3] << 8)), index = uint16_t(buf[4] | (buf[5] << 8));
        uint16_t length = uint16_t(buf[6] | (buf[7] << 8));
        uint8_t *data = buf + 8;
        int room = std::min(int(length), buflen - 8);
        *actual = 0;
        // A standard GET_DESCRIPTOR for a string: the high byte of value is the descriptor type,
        // the low byte the string's index.
        if (type == 0x80 && request == 6 && (value >> 8) == 3) {
            uint8_t idx = value & 0xFF;
            std::vector<uint8_t> d;
            if (idx == 0) {
                d = {4, 3, 0x09, 0x04};
            } else {
                std::string s = idx == 1 ? "rkcom tests" : idx == 2 ? "emulated instrument" : serial;
                if (idx == 3) seen.stringLangs.push_back(index);
                if (idx > 3) return -EPIPE;
                // The first byte is the descriptor's whole length, two bytes per character plus
                // two: "4711" gives 10. One byte can hold this for up to 126 characters.
                d = {uint8_t(2 + 2 * s.size()), 3};
                for (char c : s) d.insert(d.end(), {uint8_t(c), 0});
            }
            *actual = std::min(int(d.size()), room);
            memcpy(data, d.data(), size_t(*actual));
            return 0;
        }
        // Returns the protocol to waiting for a header. Clearing req keeps pieces of an unfinished
        // request from ending up in front of the next one.
        if (type == 0x41 && request == 0) {
            ++seen.vendorResets;
            st = Idle;
            muteAnswer = false;
            req.clear();
            return 0;
        }
        return -EPIPE;
    }

    // Takes over the reference to d and completes it exactly once on every path. Called with mu
    // held.
    void bulkOut(UMockdevIoctlData *d, uint8_t *buf, int len) {
        if (haltOut) return complete(d, -EPIPE, 0);
        if (st == Idle) {
            if (len != 8) {
                haltOut = true;
                return complete(d, -EPIPE, 0);
            }
            int32_t h;
            memcpy(&h, buf, 4);
            header = h;
            if (h == 0) {
                haltOut = true;
                return complete(d, -EPIPE, 0);
            }
            st = Chunk;
            // Widened before the negation, since the most negative 32-bit value has no positive
            // counterpart in 32 bits.
            left = uint32_t(h < 0 ? -int64_t(h) : h);
            complete(d, 0, len);
            // The host may have queued its read before sending the header. Serving it after
            // completing the header lets the host reap the two in that order.
            return serveIn();
        }
        // Pieces may have any length up to what is left; the chunk size is not enforced. After a
        // header of -150, pieces of 64, 64 and 22 leave 86, 22 and 0.
        if (st == Out && uint32_t(len) <= left) {
            req.insert(req.end(), buf, buf + len);
            left -= uint32_t(len);
            if (left == 0) {
                seen.requests.push_back(std::string(req.begin(), req.end()));
                // The answer is ready at once but is given only after the host sends a positive
                // header.
                ans.assign(req.rbegin(), req.rend());
                req.clear();
                st = Idle;
                muteAnswer = silence;
                silence = false;
            }
            return complete(d, 0, len);
        }
        // Reached by data sent before the chunk size was read, during an answer, or beyond the
        // announced length. The endpoint halts, and after the halt is cleared the next transfer
        // must be a header.
        haltOut = true;
        st = Idle;
        complete(d, -EPIPE, 0);
    }
};

namespace {

gboolean completeEagain(gpointer client) {
    umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient *>(client), -1, EAGAIN);
    return G_SOURCE_REMOVE;
}

// Each path returns TRUE, meaning handled, and completes the client once, either here or from the
// timer. The ioctl's own errors are -1 with a positive errno, while an URB's failure travels in
// its status.
gboolean handleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto *s = static_cast<Instrument::State *>(user);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    {
        // Locked in a scope of its own because the cases below lock mu again, and a std::mutex
        // must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(s->mu);
        if (s->gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // Changes to the resolved copy reach the client when the ioctl is completed, so it is
        // filled in before that and released after.
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32 *>(caps->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(caps);
        return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
        std::lock_guard<std::mutex> g(s->mu);
        if (!s->driverBound) {
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        }
        UMockdevIoctlData *gd = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto *p = reinterpret_cast<usbdevfs_getdriver *>(gd->data);
        snprintf(p->driver, sizeof p->driver, "%s", s->driver.c_str());
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(gd);
        return TRUE;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData *io = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        auto *p = reinterpret_cast<usbdevfs_ioctl *>(io->data);
        int r = 0, e = 0;
        std::lock_guard<std::mutex> g(s->mu);
        // Taking the driver away counts only if one was bound, whereas every connect counts, even
        // when no driver name was given.
        if (p->ioctl_code == int(USBDEVFS_DISCONNECT)) {
            if (s->driverBound) {
                s->driverBound = false;
                ++s->seen.disconnects;
            } else {
                r = -1, e = ENODATA;
            }
        } else if (p->ioctl_code == int(USBDEVFS_CONNECT)) {
            s->driverBound = !s->driver.empty();
            ++s->seen.connects;
        } else {
            r = -1, e = ENOTTY;
        }
        umockdev_ioctl_client_complete(client, r, e);
        g_object_unref(io);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        std::lock_guard<std::mutex> g(s->mu);
        // As in the kernel, an interface bound to a driver cannot be claimed until that driver is
        // disconnected. Refused claims are not counted.
        if (s->driverBound) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        }
        ++s->seen.claims;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
        std::lock_guard<std::mutex> g(s->mu);
        ++s->seen.clearHalts;
        s->haltOut = false;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto *urb = reinterpret_cast<usbdevfs_urb *>(d->data);
        uint8_t *buf = nullptr;
        if (urb->buffer_length > 0) {
            // Resolving makes urb->buffer point to a local copy, through which serveIn later
            // writes. The URB's data keeps that copy alive after the reference here is dropped.
            UMockdevIoctlData *b = umockdev_ioctl_data_resolve(d, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                               size_t(urb->buffer_length), nullptr);
            buf = b ? static_cast<uint8_t *>(static_cast<void *>(b->data)) : nullptr;
            if (b) g_object_unref(b);
        }
        std::lock_guard<std::mutex> g(s->mu);
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && buf && urb->buffer_length >= 8) {
            int actual = 0;
            int st = s->control(buf, urb->buffer_length, &actual);
            s->complete(d, st, actual);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x02) {
            s->bulkOut(d, buf, urb->buffer_length);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x81) {
            // Queued before serving, so reads are answered in the order they were submitted. The
            // ioctl returns at once whether or not the read got anything.
            s->waitingIn.push_back(d);
            s->serveIn();
        } else {
            g_object_unref(d);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        // Submission succeeds even when the transfer stalled; the client learns of the stall when
        // it reaps the URB.
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData *done = nullptr;
        bool throttle = false;
        {
            std::lock_guard<std::mutex> g(s->mu);
            if (!s->reapable.empty()) {
                done = s->reapable.front();
                s->reapable.pop_front();
                s->emptyReaps = 0;
            } else {
                // The first empty reap after a successful one is answered at once; from the second
                // on they are delayed.
                throttle = s->emptyReaps++ > 0;
            }
        }
        if (!done) {
            // libusb spins on this while a read is pending (the node is a plain file that
            // always polls ready); later empty answers come 1 ms late to calm the spin.
            if (throttle) {
                // The timer runs on the worker thread's own main context. It holds a reference to
                // the client until it has fired, and the context keeps the source after the unref
                // here.
                GSource *src = g_timeout_source_new(1);
                g_source_set_callback(src, completeEagain, g_object_ref(client), g_object_unref);
                g_source_attach(src, g_main_context_get_thread_default());
                g_source_unref(src);
            } else {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
            }
            return TRUE;
        }
        UMockdevIoctlData *ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        // Gives the client back the address of the URB it submitted.
        umockdev_ioctl_data_set_ptr(ptr, 0, done);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(ptr);
        g_object_unref(done);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        gulong addr = *reinterpret_cast<gulong *>(arg->data);
        std::lock_guard<std::mutex> g(s->mu);
        auto it = std::find_if(s->waitingIn.begin(), s->waitingIn.end(),
                               [&](UMockdevIoctlData *d) { return d->client_addr == addr; });
        // Only a waiting read can be cancelled, as other accepted URBs complete on submission. One
        // that has already completed gets EINVAL and is still there to reap.
        if (it == s->waitingIn.end()) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        UMockdevIoctlData *d = *it;
        s->waitingIn.erase(it);
        // The cancelled read is reaped like any other, with -ENOENT as its status.
        s->complete(d, -ENOENT, 0);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
}

std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char t[3];
    for (uint8_t v : b) {
        snprintf(t, sizeof t, "%02x", v);
        s += t;
    }
    return s;
}

}  // namespace

Instrument::Instrument(UMockdevTestbed *tb, int devnum, const std::string &serial, uint32_t chunk,
                       const std::string &driver)
    : s_(new State) {
    s_->tb = tb;
    s_->serial = serial;
    s_->chunk = chunk;
    s_->driver = driver;
    s_->driverBound = !driver.empty();
    char node[64], sys[128];
    // The port and the minor number are one less than devnum: 2 gives /dev/bus/usb/001/002, port
    // 1-1 and minor 1. Instruments sharing a testbed need different numbers.
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    snprintf(sys, sizeof sys, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", devnum - 1);
    s_->devnode = node;
    s_->syspath = std::string("/sys") + sys;
    // The handler before the device: a client may open the node as soon as "add" is out.
    s_->handler = umockdev_ioctl_base_new();
    // Counted before connecting, because from then on the closure owns this reference and gives it
    // back through Release.
    ++s_->refs;
    g_signal_connect_data(s_->handler, "handle-ioctl", G_CALLBACK(handleIoctl), s_, State::Release,
                          GConnectFlags(0));
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, node, s_->handler, &err)) {
        fprintf(stderr, "attach_ioctl: %s\n", err->message);
        g_clear_error(&err);
        return;
    }
    s_->attached = true;
    std::vector<uint8_t> desc = s_->devDesc(), cfg = s_->cfgDesc();
    desc.insert(desc.end(), cfg.begin(), cfg.end());
    // In umockdev's format P is the sysfs path, N the node, E a udev property, A a text attribute
    // and H a binary one in hex. The doubled backslashes leave a literal \n, which umockdev turns
    // into the attribute's newline.
    char *device = g_strdup_printf(
        "P: %s\nN: bus/usb/001/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
        "E: DEVNAME=/dev/bus/usb/001/%03d\nE: BUSNUM=001\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n"
        "E: PRODUCT=1209/7232/100\nE: TYPE=0/0/0\n"
        "A: dev=189:%d\\n\nA: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: idVendor=1209\\n\n"
        "A: idProduct=7232\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
        "A: serial=%s\\n\nH: descriptors=%s\n",
        sys, devnum, devnum, devnum, devnum - 1, devnum - 1, devnum, serial.c_str(), hex(desc).c_str());
    if (!umockdev_testbed_add_from_string(tb, device, &err)) {
        fprintf(stderr, "add_from_string: %s\n", err->message);
        g_clear_error(&err);
    }
    g_free(device);
}

void Instrument::unplug() {
    {
        std::lock_guard<std::mutex> g(s_->mu);
        if (s_->gone) return;
        // Set before the uevent, so a client that reacts to the removal already gets ENODEV. The
        // lock is released before the testbed calls, and the worker thread can go on answering
        // during them.
        s_->gone = true;
    }
    umockdev_testbed_uevent(s_->tb, s_->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(s_->tb, s_->syspath.c_str());
}

// Does no second removal if the test has already unplugged the instrument. The node is detached
// only if attaching it had worked.
Instrument::~Instrument() {
    unplug();
    if (s_->attached) umockdev_testbed_detach_ioctl(s_->tb, s_->devnode.c_str(), nullptr);
    // The handler's reference goes when its closure does, after a call in progress returns.
    g_signal_handlers_disconnect_by_data(s_->handler, s_);
    g_object_unref(s_->handler);
    State::Release(s_, nullptr);
}

Seen Instrument::seen() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->seen;
}

// Applies to the next request whose last byte arrives, so call it before sending that request; an
// answer already prepared is not affected.
void Instrument::silenceNextAnswer() {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->silence = true;
}

}  // namespace umock

// The USB backend on libusb-1.0: hot-plug reports where the platform has them (a rescan
// every second otherwise), interface 0 claimed with the kernel's driver set aside and given
// back, and every libusb error as a status.
#include <libusb.h>

#include <atomic>
#include <map>
#include <set>

#include "internal.h"

namespace wdu {

DWORD mapUsbError(int err) {
    // Positive values are byte counts from control transfers, so callers can pass libusb's result
    // on unchanged.
    if (err >= 0) return WD_STATUS_SUCCESS;
    switch (err) {
    case LIBUSB_ERROR_INVALID_PARAM: return WD_INVALID_PARAMETER;
    case LIBUSB_ERROR_ACCESS: return WD_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return WD_DEVICE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY: return WD_BUSY;
    case LIBUSB_ERROR_TIMEOUT: return WD_TIME_OUT_EXPIRED;
    case LIBUSB_ERROR_OVERFLOW: return WD_OVERFLOW;
    case LIBUSB_ERROR_PIPE: return WD_STALL;
    case LIBUSB_ERROR_NO_MEM: return WD_INSUFFICIENT_RESOURCES;
    case LIBUSB_ERROR_NOT_SUPPORTED: return WD_NOT_IMPLEMENTED;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_INTERRUPTED:
    case LIBUSB_ERROR_OTHER:
    default: return WD_OPERATION_FAILED;
    }
}

namespace {

// The context lives as long as any open device does.
struct Ctx {
    libusb_context *c = nullptr;
    ~Ctx() {
        if (c) libusb_exit(c);
    }
};

// One opened device, shared by devs_ and the calls under way; whichever lets go last closes it.
// The destructor undoes only the steps that were reached, so arrive can return at any point. ctx
// is released after the destructor's body, which keeps libusb_exit behind the close and the unref.
struct Dev {
    std::shared_ptr<Ctx> ctx;
    libusb_device *dev = nullptr;
    libusb_device_handle *h = nullptr;
    bool claimed = false, reattach = false;
    ~Dev() {
        if (h) {
            if (claimed) libusb_release_interface(h, 0);
            // The kernel's driver gets its device back (fails harmlessly once it is unplugged).
            if (reattach) libusb_attach_kernel_driver(h, 0);
            libusb_close(h);
        }
        if (dev) libusb_unref_device(dev);
    }
};

void put16(Bytes &b, uint16_t v) {
    b.push_back(BYTE(v));
    b.push_back(BYTE(v >> 8));
}

// Turns libusb's structure back into the 18 raw bytes that DeviceInfo::parse expects, 16-bit
// values low byte first: 0x0200 becomes 00 02.
Bytes rawDevice(const libusb_device_descriptor &d) {
    Bytes b{d.bLength, d.bDescriptorType};
    put16(b, d.bcdUSB);
    b.insert(b.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(b, d.idVendor);
    put16(b, d.idProduct);
    put16(b, d.bcdDevice);
    b.insert(b.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return b;
}

// The configuration as it came from the device: configuration, then each interface's
// alternate settings with their endpoints.
Bytes rawConfig(const libusb_config_descriptor &c) {
    Bytes b{9, LIBUSB_DT_CONFIG, 0, 0, c.bNumInterfaces, c.bConfigurationValue, c.iConfiguration, c.bmAttributes,
            c.MaxPower};
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface &itf = c.interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor &id = itf.altsetting[a];
            b.insert(b.end(), {9, LIBUSB_DT_INTERFACE, id.bInterfaceNumber, id.bAlternateSetting, id.bNumEndpoints,
                               id.bInterfaceClass, id.bInterfaceSubClass, id.bInterfaceProtocol, id.iInterface});
            for (int e = 0; e < id.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ed = id.endpoint[e];
                b.insert(b.end(), {7, LIBUSB_DT_ENDPOINT, ed.bEndpointAddress, ed.bmAttributes});
                put16(b, ed.wMaxPacketSize);
                b.push_back(ed.bInterval);
            }
        }
    }
    // The total length is counted anew, because only interface and endpoint descriptors are
    // written back, each at its basic size. One interface with two endpoints gives 9 + 9 + 14 =
    // 32, stored as 0x20, 0x00. parse would cut the walk short if this were too small.
    b[2] = BYTE(b.size());
    b[3] = BYTE(b.size() >> 8);
    return b;
}

class UsbBackend : public Backend {
public:
    explicit UsbBackend(Session *s) : session_(s) {}
    ~UsbBackend() override { stop(); }

    DWORD start() override {
        ctx_ = std::make_shared<Ctx>();
        int r = libusb_init(&ctx_->c);
        if (r < 0) {
            ctx_->c = nullptr;
            return mapUsbError(r);
        }
        // The worker comes first: with LIBUSB_HOTPLUG_ENUMERATE the registration below calls
        // hotplug for devices already present before it returns, and these changes go to the
        // worker's queue.
        worker_ = std::thread([this] { work(); });
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            r = libusb_hotplug_register_callback(
                ctx_->c, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &UsbBackend::hotplug, this, &hotplug_);
            if (r < 0) {
                stop();
                return mapUsbError(r);
            }
            hasHotplug_ = true;
            events_ = std::thread([this] {
                while (!stopping_) {
                    // The 200 ms limit makes the loop look at stopping_ again even when no USB
                    // event comes.
                    timeval tv{0, 200000};
                    libusb_handle_events_timeout_completed(ctx_->c, &tv, nullptr);
                }
            });
        } else {
            events_ = std::thread([this] { poll(); });
        }
        return WD_STATUS_SUCCESS;
    }

    void stop() override {
        // A second call, such as the destructor's after Session::stop, ends here.
        if (!ctx_) return;
        stopping_ = true;
        if (hasHotplug_) libusb_hotplug_deregister_callback(ctx_->c, hotplug_);
        hasHotplug_ = false;
        libusb_interrupt_event_handler(ctx_->c);
        {
            // stopping_ is set without the lock, so the notification is sent under it. A thread
            // that has just found the flag false holds mu_ until it really waits, and so can't
            // miss the wakeup.
            std::lock_guard<std::mutex> g(mu_);
            cv_.notify_all();
        }
        if (events_.joinable()) events_.join();
        if (worker_.joinable()) worker_.join();
        // Both threads are joined by now, but host calls may still be in find, hence the lock for
        // the swap. Devices are closed outside it. A transfer under way keeps its Dev, and through
        // it the context, so libusb_exit waits for the last of them.
        std::map<DevId, std::shared_ptr<Dev>> devs;
        std::deque<Change> queue;
        {
            std::lock_guard<std::mutex> g(mu_);
            devs.swap(devs_);
            queue.swap(queue_);
        }
        for (auto &c : queue) libusb_unref_device(c.dev);
        devs.clear();
        ctx_.reset();
    }

    void release(DevId dev) override {
        std::shared_ptr<Dev> d;
        std::lock_guard<std::mutex> g(mu_);
        devs_.erase(dev);
    }

    DWORD stringDesc(DevId dev, BYTE index, WORD lang, Bytes &text) override {
        auto d = find(dev);
        if (!d) return WD_DEVICE_NOT_FOUND;
        unsigned char buf[255];
        int r = libusb_get_string_descriptor(d->h, index, lang, buf, sizeof buf);
        if (r < 0) return mapUsbError(r);
        if (r < 2 || buf[1] != LIBUSB_DT_STRING) return WD_OPERATION_FAILED;
        // The first two bytes are length and type, and only the text after them is returned. With
        // r = 10 and a length byte of 8, six bytes are copied. A length byte below 2 gives an
        // empty text instead of a reversed range.
        int n = std::min<int>(r, buf[0]);
        text.assign(buf + 2, buf + std::max(n, 2));
        return WD_STATUS_SUCCESS;
    }

    DWORD bulk(DevId dev, DWORD ep, bool read, void *buf, DWORD len, DWORD *done, DWORD timeout) override {
        auto d = find(dev);
        if (!d) return WD_DEVICE_NOT_FOUND;
        // The count is passed on whatever the status, since a transfer that times out may have
        // moved part of its data. libusb takes a timeout of 0 as no limit, which is what INFINITE
        // is turned into.
        int actual = 0;
        int r = libusb_bulk_transfer(d->h, (unsigned char)ep, static_cast<unsigned char *>(buf), int(len), &actual,
                                     timeout == INFINITE ? 0 : timeout);
        *done = DWORD(actual);
        return mapUsbError(r);
    }

    DWORD control(DevId dev, const BYTE setup[8], bool read, void *buf, DWORD len, DWORD *done,
                  DWORD timeout) override {
        auto d = find(dev);
        if (!d) return WD_DEVICE_NOT_FOUND;
        // The setup packet holds 16-bit values low byte first: 0x40, 0x01 is 0x0140, or 320 bytes.
        // libusb moves up to that many, so a smaller buffer is refused before the transfer. The
        // direction comes from the first setup byte, not from read.
        uint16_t wLength = uint16_t(setup[6] | (setup[7] << 8));
        if (wLength > len) return WD_INVALID_PARAMETER;
        int r = libusb_control_transfer(d->h, setup[0], setup[1], uint16_t(setup[2] | (setup[3] << 8)),
                                        uint16_t(setup[4] | (setup[5] << 8)), static_cast<unsigned char *>(buf),
                                        wLength, timeout == INFINITE ? 0 : timeout);
        if (r >= 0) *done = DWORD(r);
        return mapUsbError(r);
    }

    DWORD resetPipe(DevId dev, DWORD ep) override {
        auto d = find(dev);
        if (!d) return WD_DEVICE_NOT_FOUND;
        // Clears the halt on the endpoint, the condition that the transfer calls report as
        // WD_STALL.
        return mapUsbError(libusb_clear_halt(d->h, (unsigned char)ep));
    }

private:
    struct Change {
        bool arrived;
        libusb_device *dev;  // one reference, the queue's
    };

    // Runs inside libusb's event handling, where no transfer may be made: the work goes to
    // the worker thread.
    static int LIBUSB_CALL hotplug(libusb_context *, libusb_device *dev, libusb_hotplug_event ev, void *self) {
        static_cast<UsbBackend *>(self)->queueChange(ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, dev);
        return 0;
    }

    void queueChange(bool arrived, libusb_device *dev) {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) return;
        // The queue needs its own reference because the device may go away before the worker gets
        // to it. work gives it back after handling the change, stop for changes never handled.
        queue_.push_back(Change{arrived, libusb_ref_device(dev)});
        cv_.notify_all();
    }

    // Without hot-plug: the device list is compared with the last one every second.
    void poll() {
        std::set<libusb_device *> known;
        while (!stopping_) {
            libusb_device **list = nullptr;
            ssize_t n = libusb_get_device_list(ctx_->c, &list);
            std::set<libusb_device *> now;
            for (ssize_t i = 0; i < n; ++i) {
                now.insert(list[i]);
                if (!known.count(list[i])) {
                    // Besides keeping the device, this reference keeps its address from being used
                    // for another one, and the two sets are compared by address alone.
                    libusb_ref_device(list[i]);  // kept while it is known
                    queueChange(true, list[i]);
                }
            }
            for (auto it = known.begin(); it != known.end();) {
                if (now.count(*it)) {
                    ++it;
                    continue;
                }
                queueChange(false, *it);
                libusb_unref_device(*it);
                it = known.erase(it);
            }
            for (auto *d : now) known.insert(d);
            if (n >= 0) libusb_free_device_list(list, 1);
            std::unique_lock<std::mutex> g(mu_);
            // The worker waits on the same condition variable. The predicate asks only for the
            // stop, so a queued change doesn't shorten the second, while stop ends it at once.
            cv_.wait_for(g, std::chrono::seconds(1), [this] { return stopping_.load(); });
        }
        for (auto *d : known) libusb_unref_device(d);
    }

    void work() {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Change c = queue_.front();
            queue_.pop_front();
            // arrive and leave take mu_ themselves and do slow USB work. One worker handles all
            // changes in order, so a device's departure is never handled before its arrival.
            g.unlock();
            if (c.arrived) arrive(c.dev);
            else leave(c.dev);
            libusb_unref_device(c.dev);
            g.lock();
        }
    }

    void arrive(libusb_device *dev) {
        libusb_device_descriptor dd;
        // The ids are checked before the device is opened, so devices the session has no use for
        // keep their kernel driver.
        if (libusb_get_device_descriptor(dev, &dd) < 0 || !session_->wantsIds(dd.idVendor, dd.idProduct)) return;
        auto d = std::make_shared<Dev>();
        d->ctx = ctx_;
        d->dev = libusb_ref_device(dev);
        if (libusb_open(dev, &d->h) < 0) {
            d->h = nullptr;
            return;
        }
        libusb_config_descriptor *cfg = nullptr;
        // A device with no active configuration is described by its first one. If neither can be
        // read, the device is not reported.
        if (libusb_get_active_config_descriptor(dev, &cfg) < 0 && libusb_get_config_descriptor(dev, 0, &cfg) < 0)
            return;
        Bytes raw = rawConfig(*cfg);
        libusb_free_config_descriptor(cfg);
        if (libusb_kernel_driver_active(d->h, 0) == 1) {
            if (libusb_detach_kernel_driver(d->h, 0) < 0) return;
            // Set before the claim, so that if the claim fails, ~Dev still gives the device back
            // to the kernel's driver.
            d->reattach = true;
        }
        if (libusb_claim_interface(d->h, 0) < 0) return;
        d->claimed = true;
        DevId id;
        {
            std::lock_guard<std::mutex> g(mu_);
            id = next_++;
            // Entered before the report, because the attach callback may run at once on the
            // session's thread and use this id.
            devs_[id] = d;
            ids_[dev] = id;
        }
        session_->reportAttach(id, rawDevice(dd), raw);
    }

    void leave(libusb_device *dev) {
        DevId id = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = ids_.find(dev);
            // A device that arrive turned away has no id, and its departure is not reported.
            if (it == ids_.end()) return;
            id = it->second;
            ids_.erase(it);
        }
        session_->reportDetach(id);
        // Transfers under way keep the device open until they return.
        std::lock_guard<std::mutex> g(mu_);
        devs_.erase(id);
    }

    // The reference returned keeps the device open for the caller even if leave, release or stop
    // takes it out of devs_ meanwhile.
    std::shared_ptr<Dev> find(DevId id) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = devs_.find(id);
        return it == devs_.end() ? nullptr : it->second;
    }

    Session *session_;
    std::shared_ptr<Ctx> ctx_;
    libusb_hotplug_callback_handle hotplug_ = 0;
    bool hasHotplug_ = false;
    std::atomic<bool> stopping_{false};
    std::thread events_, worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Change> queue_;
    std::map<DevId, std::shared_ptr<Dev>> devs_;
    // Needed because libusb names a departing device only by its pointer. The ids themselves count
    // up from 1 and are not reused, so an old id doesn't reach a device plugged in later.
    std::map<libusb_device *, DevId> ids_;
    DevId next_ = 1;
};

}  // namespace

std::unique_ptr<Backend> makeUsbBackend(Session *s) { return std::make_unique<UsbBackend>(s); }

}  // namespace wdu

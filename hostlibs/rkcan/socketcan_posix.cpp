// The SocketCAN backend: a raw CAN socket on a kernel interface (can0, a USB adapter ...).
#include <errno.h>
#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus.h"
#include "rkuiext.h"

namespace rkcan {

namespace {

// Appends a netlink attribute; returns where its payload starts.
rtattr *AddAttr(nlmsghdr *n, size_t cap, unsigned short type, const void *data, size_t len) {
    // Attributes start on a 4-byte boundary, so the new one goes after the padded end of the
    // message.
    size_t at = NLMSG_ALIGN(n->nlmsg_len);
    size_t total = RTA_LENGTH(len);
    // Without room, the message is left as it was.
    if (at + RTA_ALIGN(total) > cap) return nullptr;
    rtattr *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(n) + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(total);
    if (len) memcpy(RTA_DATA(a), data, len);
    // The message length includes the padding but rta_len does not: "can" has rta_len 7 and takes
    // up 8 bytes.
    n->nlmsg_len = static_cast<__u32>(at + RTA_ALIGN(total));
    return a;
}

// A nest is added with only its header counted. This stretches it to the current end of the
// message, so it must be called after the last attribute that belongs inside.
void EndNest(nlmsghdr *n, rtattr *nest) {
    nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char *>(n) + n->nlmsg_len -
                                                reinterpret_cast<char *>(nest));
}

// Sets the interface's bit timing through rtnetlink; 0 or the errno of the refusal (EPERM
// without the right to, EBUSY while the interface is up, EOPNOTSUPP where it has none).
int SetBitRate(int ifindex, DWORD bitRate) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return errno;
    struct {
        nlmsghdr n;
        ifinfomsg i;
        char buf[512];
    } req{};
    // Covers the two fixed headers only; AddAttr appends from here into buf.
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.n.nlmsg_type = RTM_NEWLINK;
    // NLM_F_ACK makes the kernel reply on success too; otherwise success would look like a
    // timeout.
    req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.n.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = ifindex;
    // The kernel expects the nesting link info { kind "can", data { bit timing } }. Together that
    // is 52 bytes, well within buf, so AddAttr does not return null here; further attributes must
    // fit as well.
    rtattr *info = AddAttr(&req.n, sizeof req, IFLA_LINKINFO, nullptr, 0);
    AddAttr(&req.n, sizeof req, IFLA_INFO_KIND, "can", 3);
    rtattr *data = AddAttr(&req.n, sizeof req, IFLA_INFO_DATA, nullptr, 0);
    // Only the rate is given; the zeroed fields leave the detailed timing to the kernel.
    can_bittiming bt{};
    bt.bitrate = bitRate;
    AddAttr(&req.n, sizeof req, IFLA_CAN_BITTIMING, &bt, sizeof bt);
    EndNest(&req.n, data);
    EndNest(&req.n, info);
    int err = 0;
    if (send(s, &req, req.n.nlmsg_len, 0) < 0) {
        err = errno;
    } else {
        char ans[1024];
        pollfd pf{s, POLLIN, 0};
        ssize_t r = poll(&pf, 1, 1000) > 0 ? recv(s, ans, sizeof ans, 0) : -1;
        const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(ans);
        // The cast keeps the comparison signed: otherwise r = -1 would turn into a huge value and
        // pass for a full reply. The type is looked at only once the length is known to suffice.
        // An acknowledgement is an NLMSG_ERROR with error 0, and a refusal carries a negative
        // errno.
        if (r < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) || h->nlmsg_type != NLMSG_ERROR)
            err = r < 0 ? ETIMEDOUT : EPROTO;
        else
            err = -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
    }
    close(s);
    return err;
}

class SocketCan : public Bus {
public:
    SocketCan(int fd, int ifindex, std::string ifname) : fd_(fd), ifindex_(ifindex), ifname_(std::move(ifname)) {}
    ~SocketCan() override { close(fd_); }

    bool Send(const Frame &f) override {
        can_frame cf{};
        cf.can_id = f.id & CAN_SFF_MASK;
        cf.can_dlc = f.dlc > 8 ? 8 : f.dlc;
        memcpy(cf.data, f.data, 8);
        // With waits of up to 20 ms, a queue that stays full makes Send give up after about a
        // second.
        for (int tries = 0; tries < 50; tries++) {
            ssize_t r = write(fd_, &cf, sizeof cf);
            if (r == ssize_t(sizeof cf)) return true;
            if (r < 0 && errno == EINTR) continue;
            // ENOBUFS: the interface's queue is full; it drains at the bus's pace.
            if (r < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
                // Waits for room instead of using up the tries at once; the timeout covers the
                // case where poll does not report it.
                pollfd pf{fd_, POLLOUT, 0};
                poll(&pf, 1, 20);
                continue;
            }
            return false;
        }
        return false;
    }

    int Receive(Frame &f, DWORD ms) override {
        DWORD start = GetTickCount();
        for (bool skipped = false;; skipped = true) {
            DWORD spent = GetTickCount() - start;
            // Frames outside the protocol that keep coming do not hold the wait past its time.
            if (skipped && ms != INFINITE && spent >= ms) return 0;
            int wait = ms == INFINITE ? -1 : (spent >= ms ? 0 : int(ms - spent));
            pollfd pf{fd_, POLLIN, 0};
            int n = poll(&pf, 1, wait);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (n > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pf.revents & POLLIN))) return -1;
            if (n == 0) return 0;
            can_frame cf{};
            ssize_t r = read(fd_, &cf, sizeof cf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r != ssize_t(sizeof cf)) return -1;
            // Extended, remote and error frames are not part of the protocol.
            if (cf.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) continue;
            f.id = cf.can_id & CAN_SFF_MASK;
            f.dlc = cf.can_dlc > 8 ? 8 : cf.can_dlc;
            memcpy(f.data, cf.data, 8);
            return 1;
        }
    }

    // A refusal is only logged and the bus stays usable, as the interface may have been configured
    // from outside.
    void ApplyBitRate(DWORD bitRate) override {
        int err = SetBitRate(ifindex_, bitRate);
        if (err == 0)
            RkDebugOut("rkcan: %s: bit rate set to %lu\n", ifname_.c_str(), bitRate);
        else
            RkDebugOut("rkcan: %s: bit rate %lu not set (%s); the interface keeps its configured bit rate\n",
                       ifname_.c_str(), bitRate, strerror(err));
    }

    std::string Name() const override { return ifname_; }

private:
    int fd_;
    int ifindex_;
    std::string ifname_;
};

// 0 means no such interface. IFNAMSIZ includes the terminator, so a longer name cannot exist.
int IfIndex(const std::string &ifname) {
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) return 0;
    return int(if_nametoindex(ifname.c_str()));
}

}  // namespace

// Also checks that a raw CAN socket can be created, which fails on a kernel without CAN support.
// It does not bind.
bool SocketCanExists(const std::string &ifname) {
    if (!IfIndex(ifname)) return false;
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) return false;
    close(s);
    return true;
}

std::unique_ptr<Bus> OpenSocketCan(const std::string &ifname) {
    int idx = IfIndex(ifname);
    // Index 0 must not reach bind, where it would mean every CAN interface at once.
    if (!idx) {
        RkDebugOut("rkcan: CAN interface %s does not exist\n", ifname.c_str());
        return nullptr;
    }
    // Non-blocking, so that Send and Receive wait only in poll, where their time limits apply.
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW);
    if (fd < 0) {
        RkDebugOut("rkcan: CAN interface %s: no raw CAN socket (%s)\n", ifname.c_str(), strerror(errno));
        return nullptr;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = idx;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        RkDebugOut("rkcan: CAN interface %s: bind failed (%s)\n", ifname.c_str(), strerror(errno));
        // No SocketCan owns the descriptor yet, so it is closed by hand.
        close(fd);
        return nullptr;
    }
    return std::make_unique<SocketCan>(fd, idx, ifname);
}

}  // namespace rkcan

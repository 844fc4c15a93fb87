// The physical network on Linux: links, addresses and default routes from rtnetlink dumps, the
// link type from ARPHRD and sysfs, DNS servers from systemd-resolved or /etc/resolv.conf.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>

#include <libmnl/libmnl.h>

#include "build_settings.h"
#include "latency/direct_network.h"
#include "latency/dns_sources.h"

namespace velmo {

namespace {

// Passes dumpLinks makes before it gives up on tables that keep changing.
constexpr int kMaxDumps = 4;
// Holds the request and then each received batch. A netlink message that does not fit is cut
// short, which libmnl reports as an error.
constexpr size_t kDumpBuffer = 32768;

// What one pass over the kernel's tables gathers. The links have to be in place first, because
// onAddress and onRoute only add to links already known.
struct Dump {
  std::map<uint32_t, linkInfo> links;  // by index, in index order
  std::vector<uint32_t> order;         // the order the system listed them
  // Set once the kernel marks the listing as inconsistent; dumpLinks then throws the whole pass
  // away.
  bool interrupted = false;
};

// Gives nullopt for a payload too short for its family and for families other than IPv4 and IPv6.
std::optional<IpAddress> attrAddress(const nlattr* a, int family) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  size_t len = mnl_attr_get_payload_len(a);
  if (family == AF_INET && len >= 4) return IpAddress::v4(p);
  if (family == AF_INET6 && len >= 16) return IpAddress::v6(p);
  return std::nullopt;
}

// Files each attribute under its type in the caller's 64-slot table and drops higher types, which
// would land outside it. The stored pointers lead into the receive buffer, so they hold only until
// the next receive.
int collectAttr(const nlattr* attr, void* data) {
  auto* tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (type >= 0 && type < 64) tb[type] = attr;
  return MNL_CB_OK;
}

// Any stat failure, not just a missing entry, counts as absent.
bool sysfsHas(const std::string& name, const char* leaf) {
  struct stat st{};
  return ::stat(("/sys/class/net/" + name + "/" + leaf).c_str(), &st) == 0;
}

int onLink(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<Dump*>(data);
  if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) d->interrupted = true;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  // Zeroed so that an attribute the kernel left out reads as null in the tests below.
  const nlattr* tb[64] = {};
  mnl_attr_parse(nlh, sizeof *ifi, collectAttr, tb);
  linkInfo l;
  l.index = static_cast<uint32_t>(ifi->ifi_index);
  l.flags = ifi->ifi_flags;
  l.hwType = ifi->ifi_type;
  if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  if (tb[IFLA_IFALIAS]) l.alias = mnl_attr_get_str(tb[IFLA_IFALIAS]);
  if (tb[IFLA_OPERSTATE]) l.operstate = mnl_attr_get_u8(tb[IFLA_OPERSTATE]);
  if (tb[IFLA_LINKINFO]) {
    const nlattr* info[64] = {};
    mnl_attr_parse_nested(tb[IFLA_LINKINFO], collectAttr, info);
    if (info[IFLA_INFO_KIND]) l.kind = mnl_attr_get_str(info[IFLA_INFO_KIND]);
  }
  // Either sysfs entry is enough. A link without a name is not looked up, since its path would not
  // name a link.
  l.wireless = !l.name.empty() && (sysfsHas(l.name, "wireless") || sysfsHas(l.name, "phy80211"));
  // Has to run before the assignment below, which creates the entry. A link listed twice keeps its
  // first place in the order and takes the later data.
  if (!d->links.contains(l.index)) d->order.push_back(l.index);
  d->links[l.index] = std::move(l);
  return MNL_CB_OK;
}

int onAddress(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<Dump*>(data);
  if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) d->interrupted = true;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  auto it = d->links.find(ifa->ifa_index);
  // The link may have appeared after the link dump, so there is nothing to attach the address to.
  if (it == d->links.end()) return MNL_CB_OK;
  const nlattr* tb[64] = {};
  mnl_attr_parse(nlh, sizeof *ifa, collectAttr, tb);
  uint32_t flags = ifa->ifa_flags;
  // The header field has only 8 bits; the attribute carries the full 32-bit flags and wins when
  // present.
  if (tb[IFA_FLAGS]) flags = mnl_attr_get_u32(tb[IFA_FLAGS]);
  std::optional<IpAddress> local, address;
  if (tb[IFA_LOCAL]) local = attrAddress(tb[IFA_LOCAL], ifa->ifa_family);
  if (tb[IFA_ADDRESS]) address = attrAddress(tb[IFA_ADDRESS], ifa->ifa_family);
  // On a point-to-point link IFA_LOCAL is ours and IFA_ADDRESS the far end.
  std::optional<IpAddress> own = local ? local : address;
  if (!own) return MNL_CB_OK;
  // When both attributes carry the same address there is no far end, and the peer stays unset.
  if (local && address && !(*local == *address)) it->second.peer = address;
  // The second value is true while duplicate address detection is still running or has failed,
  // when the address cannot be relied on as a source.
  it->second.addresses.push_back({*own, (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0});
  return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<Dump*>(data);
  if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) d->interrupted = true;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // Prefix length 0 means a default route. Asking for unicast leaves out blackhole and unreachable
  // defaults, which lead nowhere.
  if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  const nlattr* tb[64] = {};
  mnl_attr_parse(nlh, sizeof *rtm, collectAttr, tb);
  // The header has 8 bits for the table number, so larger numbers arrive only in RTA_TABLE.
  // Defaults outside the main table, such as those reached through policy rules, are ignored.
  uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  // A route without the attribute has metric 0.
  const uint32_t priority = tb[RTA_PRIORITY] ? mnl_attr_get_u32(tb[RTA_PRIORITY]) : 0;
  // Files the route under the link it leaves by and under its own family. A null gateway leaves
  // the route without one.
  auto add = [&](uint32_t ifindex, const nlattr* gateway) {
    auto it = d->links.find(ifindex);
    if (it == d->links.end()) return;
    linkRoute r;
    if (gateway) r.gateway = attrAddress(gateway, rtm->rtm_family);
    r.priority = priority;
    (rtm->rtm_family == AF_INET ? it->second.defaultRoutes4 : it->second.defaultRoutes6).push_back(r);
  };
  if (tb[RTA_OIF]) {
    add(mnl_attr_get_u32(tb[RTA_OIF]), tb[RTA_GATEWAY]);
  } else if (tb[RTA_MULTIPATH]) {
    // A multipath default route: each next hop counts for its own link, with its own gateway.
    const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
    size_t left = mnl_attr_get_payload_len(tb[RTA_MULTIPATH]);
    // Each entry must hold at least its header and end within the bytes left, or the walk would
    // read past the attribute.
    while (left >= sizeof(rtnexthop) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
      const nlattr* gateway = nullptr;
      // Attributes follow only when the entry is longer than its aligned header; otherwise the
      // next hop has no gateway.
      if (nh->rtnh_len > RTNH_ALIGN(sizeof(rtnexthop))) {
        const char* end = reinterpret_cast<const char*>(nh) + nh->rtnh_len;
        for (const auto* a = reinterpret_cast<const nlattr*>(RTNH_DATA(nh));
             mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
          if (mnl_attr_get_type(a) == RTA_GATEWAY) gateway = a;
        }
      }
      add(static_cast<uint32_t>(nh->rtnh_ifindex), gateway);
      // Entries start on 4-byte boundaries: a length of 14 gives a step of 16. If the last entry
      // came unpadded with 14 bytes left, subtracting 16 would wrap the unsigned counter, hence
      // the check.
      const size_t step = RTNH_ALIGN(nh->rtnh_len);
      if (step > left) break;
      left -= step;
      nh = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(nh) + step);
    }
  }
  return MNL_CB_OK;
}

// Sends one dump request and hands each batch to the callback until the kernel signals the end. An
// interrupted dump returns success with d.interrupted set, so the caller must test both.
Status dumpOnce(mnl_socket* nl, uint16_t type, mnl_cb_t cb, Dump& d) {
  std::vector<char> buf(kDumpBuffer);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // mnl_cb_run refuses replies with another sequence number. Adding the type keeps requests sent
  // within the same second apart.
  const uint32_t seq = static_cast<uint32_t>(std::time(nullptr)) + type;
  nlh->nlmsg_seq = seq;
  if (type == RTM_GETLINK) {
    auto* m = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    m->ifi_family = AF_UNSPEC;
  } else if (type == RTM_GETADDR) {
    auto* m = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    // AF_UNSPEC brings IPv4 and IPv6 in a single dump.
    m->ifa_family = AF_UNSPEC;
  } else {
    auto* m = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    m->rtm_family = AF_UNSPEC;
  }
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return makeError(std::string("netlink: ") + std::strerror(errno));
  const unsigned portid = mnl_socket_get_portid(nl);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return makeError(std::string("netlink: ") + std::strerror(errno));
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &d);
    // The callbacks return MNL_CB_OK, so a stop comes from the message that closes the dump; any
    // other good result means more batches follow.
    if (rc == MNL_CB_STOP) return {};
    if (rc == MNL_CB_ERROR) {
      // A dump interrupted by a change may end in an error of its own; it is redone.
      if (errno == EINTR || errno == EBUSY) {
        d.interrupted = true;
        return {};
      }
      return makeError(std::string("netlink: ") + std::strerror(errno));
    }
  }
}

// Runs the link, address and route dumps over one socket into a single Dump, and starts again from
// the links if any of them was interrupted.
Result<Dump> dumpLinks() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return makeError(std::string("netlink: ") + std::strerror(errno));
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return makeError(std::string("netlink: ") + std::strerror(errno));
  for (int attempt = 0; attempt < kMaxDumps; ++attempt) {
    // Fresh for each attempt: addresses and routes are appended, so a reused Dump would list them
    // twice.
    Dump d;
    for (auto [type, cb] : {std::pair<uint16_t, mnl_cb_t>{RTM_GETLINK, onLink},
                            {RTM_GETADDR, onAddress}, {RTM_GETROUTE, onRoute}}) {
      // Only an interruption is retried; a real netlink error ends the enumeration at once.
      if (Status s = dumpOnce(nl, type, cb, d); !s) return makeError(s.error());
      if (d.interrupted) break;
    }
    if (!d.interrupted) return d;
  }
  return makeError("network adapters changed during enumeration");
}

// The dev build's override: the named interface is the physical network.
std::string forcedInterface() {
#if VELMO_DEV_BUILD
  // An empty variable counts as unset.
  if (const char* v = std::getenv("VELMO_DIRECT_NETWORK"); v && *v) return v;
#endif
  return {};
}

}  // namespace

// Turns each listed link into a candidate through linkChoice, lets pickNetwork decide, then
// rebuilds the winner with its DNS servers. Fails when the enumeration fails or no candidate is
// picked.
Result<directNetwork> currentDirectNetwork() {
  auto dump = dumpLinks();
  if (!dump) return makeError(dump.error());
  const std::string forced = forcedInterface();
  std::vector<choice> candidates;
  std::vector<uint32_t> indexes;
  for (uint32_t idx : dump->order) {
    const linkInfo& l = dump->links[idx];
    // With an override, the other links are not even considered, so a wrong name ends in an error
    // instead of another adapter.
    if (!forced.empty() && l.name != forced) continue;
    if (auto c = linkChoice(l, !forced.empty())) {
      candidates.push_back(std::move(*c));
      indexes.push_back(idx);
    }
  }
  auto picked = pickNetwork(candidates);
  if (!picked) return picked;
  // DNS only for the winner: asking resolved about every link would cost a round trip each.
  linkInfo& winner = dump->links[picked->Index];
  winner.dns = dnsServersFor(winner.index);
  // The first choice was made before the servers were known, so the network is built again from
  // the completed link.
  auto c = linkChoice(winner, !forced.empty());
  if (!c) return makeError("no physical network with a gateway");
  return std::move(c->network);
}

// Ties a socket to the adapter before it connects. The last character of the network name selects
// the family: "tcp6" takes IPv6Index, while "udp4" or an empty name takes Index. The descriptor
// stays the caller's, also on failure.
Status directNetwork::control(const std::string& network, int fd) const {
  const bool v6 = !network.empty() && network.back() == '6';
  const uint32_t index = v6 ? IPv6Index : Index;
  // Index 0 would lift the binding instead of setting one, and the socket would follow the
  // ordinary routes.
  if (index == 0) return makeError("physical interface is unavailable");
  // SO_BINDTOIFINDEX rather than IP_UNICAST_IF: a TCP connect ignores the latter, so a VPN's
  // routes would still win.
  int value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
    return makeError(std::string("setsockopt: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace velmo

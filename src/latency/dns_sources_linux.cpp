/*
 * Gathers the DNS servers of one interface over a private D-Bus connection, with a text file as
 * the fallback. fromResolved opens the connection, looks up the link object and reads its servers
 * through property, which passes the reply to appendAddresses for decoding. A timer thread cancels
 * the exchange when it runs too long. The optional result separates "no answer", which leads to
 * the file, from an empty list, which is accepted as an answer.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>

#include <gio/gio.h>

#include "common/files.h"
#include "latency/dns_sources.h"

namespace velmo {

namespace {

// Limits each D-Bus call and also the whole exchange: the timer's cancellable is shared, so
// connecting and up to three calls together get one second.
constexpr int kResolvedTimeoutMs = 1000;

// Decodes a(iay) (link) or a(iiay) (global) entries.
void appendAddresses(GVariant* list, bool global, std::vector<IpAddress>& out) {
  GVariantIter it;
  g_variant_iter_init(&it, list);
  // Each entry arrives as a new reference, released at the end of the loop body.
  while (GVariant* entry = g_variant_iter_next_value(&it)) {
    const gsize n = g_variant_n_children(entry);
    if (n >= 2) {
      // Global entries carry an interface index ahead of the family, which moves family and bytes
      // from children 0 and 1 to 1 and 2. The type check in property ensures that these children
      // exist.
      GVariant* fam = g_variant_get_child_value(entry, global ? 1 : 0);
      GVariant* bytes = g_variant_get_child_value(entry, global ? 2 : 1);
      int family = g_variant_is_of_type(fam, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(fam) : 0;
      gsize len = 0;
      // The pointer refers to memory inside the variant, so the address must be copied out before
      // bytes is released.
      const void* data = g_variant_is_of_type(bytes, G_VARIANT_TYPE_BYTESTRING)
                             ? g_variant_get_fixed_array(bytes, &len, 1)
                             : nullptr;
      // The length must fit the family; an entry where they disagree is dropped.
      if (data && family == AF_INET && len == 4) out.push_back(IpAddress::v4(static_cast<const uint8_t*>(data)));
      if (data && family == AF_INET6 && len == 16) out.push_back(IpAddress::v6(static_cast<const uint8_t*>(data)));
      g_variant_unref(fam);
      g_variant_unref(bytes);
    }
    g_variant_unref(entry);
  }
}

// A failed call gives nullopt, whereas a reply of an unexpected type gives an empty list.
std::optional<std::vector<IpAddress>> property(GDBusConnection* bus, const char* path, const char* iface,
                                                bool global, GCancellable* cancel) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.resolve1", path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface, "DNS"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kResolvedTimeoutMs, cancel, &err);
  if (!reply) {
    g_clear_error(&err);
    return std::nullopt;
  }
  // Get returns its value as a variant inside a tuple, hence two unwrapping steps, each yielding a
  // reference to release.
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* value = g_variant_get_variant(boxed);
  std::vector<IpAddress> out;
  const char* type = global ? "a(iiay)" : "a(iay)";
  if (g_variant_is_of_type(value, G_VARIANT_TYPE(type))) appendAddresses(value, global, out);
  g_variant_unref(value);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// nullopt when resolved is absent or mute.
std::optional<std::vector<IpAddress>> fromResolved(uint32_t ifindex) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return std::nullopt;
  }
  // Connecting has no time limit of its own: a bus that never answers is cut off after a second.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  // The timer sleeps until finished is set or the second is over. Cancelling makes the blocking
  // GLib calls that were given this cancellable return with an error.
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(kResolvedTimeoutMs), [&] { return finished; })) {
      g_cancellable_cancel(cancel);
    }
  });
  std::optional<std::vector<IpAddress>> result;
  // The connection is private, not the shared one, so it can be closed below without affecting
  // other users of the bus. The message-bus flag makes GLib do the initial Hello exchange.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &err);
  g_free(address);
  if (bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
        "GetLink", g_variant_new("(i)", static_cast<gint32>(ifindex)), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kResolvedTimeoutMs, cancel, &err);
    if (reply) {
      const gchar* path = nullptr;
      // "&o" borrows the path from reply, which therefore has to stay alive while path is in use.
      g_variant_get(reply, "(&o)", &path);
      auto link = property(bus, path, "org.freedesktop.resolve1.Link", false, cancel);
      // The link's own servers win. If it has none the global ones are read, and if that read
      // fails the link's empty list still counts as an answer.
      if (link && !link->empty()) {
        result = std::move(link);
      } else {
        result = property(bus, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", true, cancel);
        if (!result && link) result = std::move(link);
      }
      g_variant_unref(reply);
    }
    g_clear_error(&err);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_clear_error(&err);
  {
    // Setting the flag under the lock keeps the timer from missing it between testing the
    // condition and going to sleep.
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  // The thread refers to the locals and to cancel, so it must have ended before any of them is
  // released.
  timer.join();
  g_object_unref(cancel);
  return result;
}

}  // namespace

std::vector<IpAddress> parseResolvConf(std::string_view text) {
  std::vector<IpAddress> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and ends
    // the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Takes the next word off the front of line and shortens line, so the first call yields the
    // keyword and the second the value. Counting \r as a blank copes with CRLF files. With nothing
    // left it returns an empty view, which does not parse as an address.
    auto word = [&line]() -> std::string_view {
      size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return {};
      size_t e = line.find_first_of(" \t\r", b);
      std::string_view w = line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
      line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
      return w;
    };
    if (word() != "nameserver") continue;
    std::string_view value = word();
    // A scoped address ("fe80::1%eth0") is kept without its zone: the zone is the adapter's.
    value = value.substr(0, value.find('%'));
    if (auto ip = IpAddress::parse(value)) out.push_back(*ip);
  }
  return out;
}

std::vector<IpAddress> dnsServersFor(uint32_t ifindex) {
  if (auto r = fromResolved(ifindex)) return *r;
  auto text = readFile("/etc/resolv.conf");
  if (!text) return {};
  // Only the first 65536 bytes are parsed, which bounds the work on an oversized file.
  return parseResolvConf(text->substr(0, 65536));
}

}  // namespace velmo

// Tunnel mode words: "psiphon", "route", "free", "hysteria2", "anytls" and "auto". The mode in
// force is never stored; it is resolved from a fresh copy of the settings (Settings::resolveMode,
// defined in mode_resolution.cpp).
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// Trimmed and lower-cased; "auto", "free", "route", "anytls" and "hysteria2" stay, anything else
// (empty text and unknown words included) is "psiphon".
std::string normalizeTunnelMode(std::string_view mode);

// True when the mode runs the node client rather than the Psiphon client.
bool modeUsesHelper(std::string_view mode);

}  // namespace velmo

struct ifaddrs;

namespace velmo {

// The network key taken from an interface list (getifaddrs form): among interfaces that are up
// and not loopback, in the list's order, the first IPv4 address (IPv4-mapped IPv6 included) in
// dotted-decimal form; empty when there is none.
std::string firstIPv4Address(const struct ifaddrs* list);

}  // namespace velmo

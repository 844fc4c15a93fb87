// The description of this machine sent to the backend, and the operating system's name.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

struct DeviceInfo {
  std::string brand;    // manufacturer
  std::string model;    // product name
  std::string version;  // windowsVersion()
  std::string locale;   // the user's preferred interface language, e.g. "zh-CN"; may be empty
};

DeviceInfo readDeviceInfo();

// The running system's description, also InitInfo's "os". On Linux: os-release's PRETTY_NAME and
// the kernel release, e.g. "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)".
std::string windowsVersion();

// Windows' naming from CurrentBuildNumber, DisplayVersion and UBR, e.g.
// "Windows 11 23H2 (22631.4602)".
std::string windowsVersionName(const std::string& build, const std::string& displayVersion,
                               unsigned ubr);

// Pieces of the Linux implementation, kept pure for tests.
// The first usable entry of LANGUAGE, LC_ALL, LC_MESSAGES, LANG (null or empty when unset) as a
// language tag: "zh_CN.UTF-8" -> "zh-CN"; "C" and "POSIX" give "".
std::string localeTag(const char* language, const char* lcAll, const char* lcMessages,
                      const char* lang);
// PRETTY_NAME of an os-release text, unquoted; empty when absent.
std::string osReleasePrettyName(std::string_view osRelease);
// "<pretty name or Linux> (<kernel release>)", the parentheses only with a release.
std::string linuxVersionText(const std::string& prettyName, const std::string& kernelRelease);
// Brand and model from a DMI folder such as /sys/class/dmi/id (empty when unreadable).
DeviceInfo readDmiInfo(const std::string& dmiDir);

}  // namespace velmo

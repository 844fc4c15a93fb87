#include <cstdlib>
#include <sys/utsname.h>

#include "common/files.h"
#include "sysint/device_info.h"

namespace velmo {

namespace {

std::string readValueFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  std::string v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) {
    v.pop_back();
  }
  return v;
}

}  // namespace

DeviceInfo readDmiInfo(const std::string& dmiDir) {
  DeviceInfo info;
  info.brand = readValueFile(joinPath(dmiDir, "sys_vendor"));
  info.model = readValueFile(joinPath(dmiDir, "product_name"));
  return info;
}

std::string windowsVersion() {
  auto text = readFile("/etc/os-release");
  if (!text) text = readFile("/usr/lib/os-release");
  std::string pretty = text ? osReleasePrettyName(*text) : std::string();
  struct utsname u{};
  std::string release = ::uname(&u) == 0 ? u.release : "";
  return linuxVersionText(pretty, release);
}

DeviceInfo readDeviceInfo() {
  DeviceInfo info = readDmiInfo("/sys/class/dmi/id");
  info.version = windowsVersion();
  info.locale = localeTag(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                          std::getenv("LANG"));
  return info;
}

}  // namespace velmo

#include "privacy/disguise.h"

#include <array>

namespace velmo {

namespace {
const std::array<DisguisePreset, 4> kPresets = {{
    {"default", "Velmo"},
    {"clock", "时钟"},
    {"notes", "备忘录"},
    {"weather", "天气"},
}};
}  // namespace

std::span<const DisguisePreset> disguisePresets() { return kPresets; }

DisguisePreset resolveDisguise(const std::string& key) {
  if (key == kCalcKey) return {kCalcKey, kCalcLabel};
  for (const auto& p : kPresets) {
    if (p.Key == key) return p;
  }
  return kPresets.front();
}

OrderedJson disguiseListJson() {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : kPresets) {
    OrderedJson item = OrderedJson::object();
    item["key"] = p.Key;
    item["label"] = p.Label;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace velmo

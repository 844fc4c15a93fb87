// The disguises the application can wear: four presets the user picks from, and the calculator
// that only concealment puts on.
#pragma once

#include <span>
#include <string>

#include "common/json.h"

namespace velmo {

struct DisguisePreset {
  std::string Key;
  std::string Label;
};

// "default", "clock", "notes", "weather", in this order; the first is the fallback.
std::span<const DisguisePreset> disguisePresets();

// The concealment disguise, apart from the presets.
inline constexpr const char* kCalcKey = "calc";
inline constexpr const char* kCalcLabel = "计算器";

// The disguise a stored or requested key stands for: "calc", a preset, or else the first preset.
// Only the result's key may become part of a file name.
DisguisePreset resolveDisguise(const std::string& key);

// [{"key", "label"}, ...] of the presets.
OrderedJson disguiseListJson();

}  // namespace velmo

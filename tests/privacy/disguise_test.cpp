/*
 * Pins the preset list's exact JSON, order included, and the lookup from a key to its key and
 * label, where an unknown key yields the default preset instead of an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "privacy/disguise.h"

namespace velmo {
namespace {

TEST(Disguise, PresetsInOrder) {
  EXPECT_EQ(dumpJson(disguiseListJson()),
            R"([{"key":"default","label":"Velmo"},{"key":"clock","label":"时钟"},)"
            R"({"key":"notes","label":"备忘录"},{"key":"weather","label":"天气"}])");
}

TEST(Disguise, ResolvesToAPresetTheCalculatorOrDefault) {
  // calc resolves although the list above leaves it out. Matching is case-sensitive and whole, so
  // CALC and clock/../../x both give default.
  const struct {
    std::string key, wantKey, wantLabel;
  } cases[] = {
      {"default", "default", "Velmo"},
      {"clock", "clock", "时钟"},
      {"notes", "notes", "备忘录"},
      {"weather", "weather", "天气"},
      {"calc", "calc", "计算器"},
      {"CALC", "default", "Velmo"},
      {"", "default", "Velmo"},
      {"../x", "default", "Velmo"},
      {"clock/../../x", "default", "Velmo"},
      {std::string(10 * 1024, 'a'), "default", "Velmo"},
  };
  for (const auto& c : cases) {
    DisguisePreset d = resolveDisguise(c.key);
    EXPECT_EQ(d.Key, c.wantKey) << c.key.substr(0, 20);
    EXPECT_EQ(d.Label, c.wantLabel) << c.key.substr(0, 20);
  }
}

}  // namespace
}  // namespace velmo

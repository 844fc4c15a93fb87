// The page draws its own texts with the font cut for it at build time (js/page-font.js), not
// with the system's Noto Sans CJK files, and that font holds every character of its texts.
#include <gtest/gtest.h>
#include <glib.h>
#include <hb.h>
#include <pango/pangocairo.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/embedded.h"
#include "shell_harness.h"

namespace velmo {
namespace {

class PageFontTest : public ShellHarness {};

// The lines of a process's memory map that are system CJK font files.
std::string systemCjkFontsMappedBy(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line, found;
  while (std::getline(maps, line)) {
    if (line.find("NotoSansCJK") != std::string::npos || line.find("NotoSerifCJK") != std::string::npos) {
      found += line.substr(line.find('/')) + "\n";
    }
  }
  return found;
}

std::set<gunichar> charactersOf(std::string_view text) {
  std::set<gunichar> out;
  std::string owned(text);
  if (!g_utf8_validate(owned.c_str(), static_cast<gssize>(owned.size()), nullptr)) return out;
  for (const char* p = owned.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c >= 0x20 && c != 0x7f) out.insert(c);
  }
  return out;
}

// The faces of the generated script: each is "['<weight>', '<base64>']".
std::vector<std::string> facesOf(std::string_view script) {
  std::vector<std::string> faces;
  for (size_t at = script.find("', '"); at != std::string_view::npos; at = script.find("', '", at + 1)) {
    size_t start = at + 4, end = script.find("'", start);
    if (end == std::string_view::npos) break;
    std::string b64(script.substr(start, end - start));
    gsize len = 0;
    guchar* raw = g_base64_decode(b64.c_str(), &len);
    faces.emplace_back(reinterpret_cast<const char*>(raw), len);
    g_free(raw);
  }
  return faces;
}

std::set<gunichar> unicodesOf(const std::string& face) {
  hb_blob_t* blob = hb_blob_create(face.data(), static_cast<unsigned>(face.size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  hb_face_t* f = hb_face_create(blob, 0);
  hb_set_t* set = hb_set_create();
  hb_face_collect_unicodes(f, set);
  std::set<gunichar> out;
  for (hb_codepoint_t c = HB_SET_VALUE_INVALID; hb_set_next(set, &c);) out.insert(c);
  hb_set_destroy(set);
  hb_face_destroy(f);
  hb_blob_destroy(blob);
  return out;
}

TEST_F(PageFontTest, PageTextsInBothLanguagesAreDrawnWithoutTheSystemCjkFiles) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(evalUntil("[...document.fonts].filter(f => f.family.replace(/\"/g, '') === 'Velmo Text'"
                        " && f.status === 'loaded').length",
                        "2"),
              "2");
    // Both weights, in Chinese and in Korean, laid out and painted beside what the page shows.
    ScriptResult shown = eval(
        "(() => { const d = document.createElement('div'); d.id = 'font-probe';"
        " d.innerHTML = '<b>连接成功 已连接 0123</b> 线路选择 <b>연결됨 홈</b> 회선 선택 Velmo';"
        " document.body.appendChild(d); VELMOLocale.setLanguage('ko'); window.__painted = false;"
        " requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }));"
        " return d.offsetWidth > 0; })()");
    ASSERT_TRUE(shown.ok) << shown.value;
    EXPECT_EQ(shown.value, "true");
    EXPECT_EQ(evalUntil("window.__painted", "true"), "true");
    int webProcesses = 0;
    for (const auto& [pid, exe] : childProcesses()) {
      if (exe != "WebKitWebProcess") continue;
      ++webProcesses;
      EXPECT_EQ(systemCjkFontsMappedBy(pid), "") << "web process " << pid;
    }
    EXPECT_EQ(webProcesses, 1);
  });
}

TEST_F(PageFontTest, PageFontHoldsEveryCharacterOfThePagesTexts) {
  const embedded::File* script = embedded::find(options.assets, "js/page-font.js");
  ASSERT_NE(script, nullptr);
  std::vector<std::string> faces = facesOf(script->data);
  ASSERT_EQ(faces.size(), 2u);

  // Every character of the page's files as the program serves them (its Chinese texts, the
  // Korean table, the region names), and the Korean region names the page takes from ICU.
  std::set<gunichar> text;
  for (const embedded::File& f : options.assets) {
    const std::string_view p = f.path;
    if (p == "js/page-font.js") continue;
    for (std::string_view ext : {".js", ".html", ".css", ".json"}) {
      if (p.size() > ext.size() && p.substr(p.size() - ext.size()) == ext) {
        std::set<gunichar> more = charactersOf(f.data);
        text.insert(more.begin(), more.end());
      }
    }
  }
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    ScriptResult names = eval(
        "(() => { const dn = new Intl.DisplayNames(['ko'], { type: 'region', fallback: 'none' });"
        " return Object.keys(REGION_NAMES).map((c) => dn.of(c) || '').join(''); })()");
    ASSERT_TRUE(names.ok) << names.value;
    ASSERT_GT(names.value.size(), 100u);
    std::set<gunichar> more = charactersOf(names.value);
    text.insert(more.begin(), more.end());
  });
  ASSERT_GT(text.size(), 700u);

  // Only what the system's face has: the rest (emoji) never came from it either.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  for (const char* weight : {"Regular", "Bold"}) {
    SCOPED_TRACE(weight);
    PangoFontDescription* desc = pango_font_description_from_string((std::string("Noto Sans CJK SC ") + weight + " 14").c_str());
    PangoFont* system = pango_font_map_load_font(map, context, desc);
    ASSERT_NE(system, nullptr);
    std::set<gunichar> cut = unicodesOf(faces[std::string(weight) == "Bold" ? 1 : 0]);
    std::string missing;
    for (gunichar c : text) {
      if (pango_font_has_char(system, c) && !cut.count(c)) {
        char buf[8] = {};
        missing.append(buf, g_unichar_to_utf8(c, buf));
      }
    }
    EXPECT_EQ(missing, "");
    g_object_unref(system);
    pango_font_description_free(desc);
  }
  g_object_unref(context);
}

}  // namespace
}  // namespace velmo

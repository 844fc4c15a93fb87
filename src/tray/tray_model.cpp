/*
 * Turns the tunnel state and the concealment setting into the tray's look, menu and notices, and
 * menu ids into handler calls. Concealment is asked for again on each query, so a change shows at
 * the next call. The tip is the only state that changes here; mu_ guards it and is not held while
 * a handler runs.
 */
#include "tray/tray_model.h"

#include "tray/tray_text.h"

namespace velmo {

namespace {
constexpr const char* kCalcTip = "计算器";
}

std::vector<TrayMenuEntry> trayMenu(const std::string& state, bool concealed) {
  std::vector<TrayMenuEntry> menu;
  menu.push_back({kTrayOpen, concealed ? "打开计算器" : "打开Velmo", true});
  if (!concealed) {
    if (state == "on") {
      menu.push_back({kTrayConnection, "断开连接", true});
    } else if (state == "connecting") {
      menu.push_back({kTrayConnection, "取消连接", true});
    } else if (state == "disconnecting") {
      menu.push_back({kTrayConnection, "正在断开…", false});
    } else {
      // Any other state word, the empty one of a missing trayState included, offers to connect.
      menu.push_back({kTrayConnection, "连接", true});
    }
  }
  menu.push_back({0, "", true});
  menu.push_back({kTrayQuit, "退出", true});
  return menu;
}

std::string trayTip(const std::string& state) {
  if (state == "on") return "Velmo · 已连接";
  if (state == "connecting") return "Velmo · 连接中";
  if (state == "disconnecting") return "Velmo · 断开中";
  return "Velmo · 未连接";
}

TrayModel::TrayModel(trayHandler h) : h_(std::move(h)) {}

bool TrayModel::privacyEnabled() const { return h_.concealment && h_.concealment(); }

std::string TrayModel::SetTip(const std::string& text) {
  // While concealed, `text` itself is not kept, so it cannot be brought back later.
  std::string shown = fitUTF16(privacyEnabled() ? kCalcTip : text, kTipUnits);
  std::lock_guard lock(mu_);
  tip_ = shown;
  return shown;
}

std::string TrayModel::tip() const {
  std::lock_guard lock(mu_);
  return tip_;
}

TrayLook TrayModel::privacyLook() const {
  if (privacyEnabled()) return {"calc", kCalcTip};
  return {"default", "Velmo"};
}

TrayLook TrayModel::restoredLook() const {
  if (privacyEnabled()) return {"calc", kCalcTip};
  std::string stored = tip();
  // The calculator's tip stays stored until the next SetTip after concealment ends; the text it
  // replaced is gone, so the name stands in.
  if (stored == kCalcTip) stored = "Velmo";
  return {"default", stored};
}

std::vector<TrayMenuEntry> TrayModel::menu() const {
  const bool concealed = privacyEnabled();
  // The state is only asked for when the connection entry is shown.
  const std::string state = !concealed && h_.trayState ? h_.trayState() : "";
  return trayMenu(state, concealed);
}

std::optional<TrayNotice> TrayModel::notice(const std::string& title,
                                            const std::string& text) const {
  if (privacyEnabled()) return std::nullopt;
  // Cutting comes before escaping so that no entity is split. The body may therefore outgrow the
  // field: 255 ampersands become 1275 characters.
  return TrayNotice{fitUTF16(title, kNoticeTitleUnits),
                    escapeMarkup(fitUTF16(text, kNoticeTextUnits))};
}

void TrayModel::command(int id) const {
  std::function<void()> op;
  if (id == kTrayOpen) op = h_.trayShow;
  if (id == kTrayConnection) {
    // The greyed "正在断开…" cannot be chosen, whatever a menu host sends.
    const std::vector<TrayMenuEntry> entries = menu();
    for (const auto& e : entries) {
      if (e.id == kTrayConnection && e.enabled) op = h_.trayToggle;
    }
  }
  if (id == kTrayQuit) op = h_.trayQuit;
  if (!op) return;
  if (h_.go) {
    h_.go(op);
  } else {
    // Without `go` the handler runs on the caller's thread and holds it until done.
    op();
  }
}

}  // namespace velmo

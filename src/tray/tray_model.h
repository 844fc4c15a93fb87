// The tray as it behaves, free of any toolkit: the menu for a tunnel state, the tip it keeps,
// the calculator look of concealment and the notices it lets through. A platform backend draws
// what this decides.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray_handler.h"

namespace velmo {

// Menu command ids.
inline constexpr int kTrayOpen = 1;
inline constexpr int kTrayConnection = 2;
inline constexpr int kTrayQuit = 3;

// One menu row; id 0 is a separator.
struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool operator==(const TrayMenuEntry&) const = default;
};

// The menu for a tunnel state: "open", the connection entry (left out while concealed), a
// separator and "退出".
std::vector<TrayMenuEntry> trayMenu(const std::string& state, bool concealed);

// The tray's hover text for a tunnel state.
std::string trayTip(const std::string& state);

// The icon (a disguise key) and the tip shown together.
struct TrayLook {
  std::string iconKey;
  std::string tip;
  bool operator==(const TrayLook&) const = default;
};

// A notice's fields as sent: title and text cut to their fields, the text markup-escaped.
struct TrayNotice {
  std::string title;
  std::string body;
  bool operator==(const TrayNotice&) const = default;
};

class TrayModel {
 public:
  explicit TrayModel(trayHandler h);

  const trayHandler& handler() const { return h_; }
  // True while concealment is on; reads the settings each time.
  bool privacyEnabled() const;

  // Stores the tip for `text` ("计算器" while concealed) and returns it, fitted to the tip field.
  std::string SetTip(const std::string& text);
  // The stored tip, fitted to the tip field.
  std::string tip() const;
  // What ApplyPrivacy shows: the calculator while concealed, else the application icon and
  // "Velmo". The stored tip is left as it is.
  TrayLook privacyLook() const;
  // What an item registered again shows: the same as before it went away, so the stored tip
  // unless concealed (and never the calculator's tip once concealment is off).
  TrayLook restoredLook() const;
  // The menu for the current state and concealment.
  std::vector<TrayMenuEntry> menu() const;
  // The notice to send, or nothing while concealed.
  std::optional<TrayNotice> notice(const std::string& title, const std::string& text) const;
  // Runs a menu command in the background; unknown ids (and the disabled entry's) do nothing.
  void command(int id) const;

 private:
  trayHandler h_;
  mutable std::mutex mu_;  // guards tip_
  std::string tip_ = "Velmo";
};

}  // namespace velmo

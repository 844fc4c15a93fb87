// The notification-area icon as the App sees it. A platform backend (status_tray.h) supplies it;
// without one the App runs with no icon.
#pragma once

#include <string>

namespace velmo {

class Tray {
 public:
  virtual ~Tray() = default;
  // Hover text of the icon ("计算器" while concealed).
  virtual void SetTip(const std::string& tip) = 0;
  // A notice; nothing while concealed.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  // Re-applies the concealment look: the calculator icon and tip, or the application's own.
  virtual void ApplyPrivacy() = 0;
  virtual void Remove() = 0;
};

}  // namespace velmo

// The notification-area icon as the App sees it. The tray itself (icon, menu, balloons) is
// supplied by the tray module; without one the App runs with no icon.
#pragma once

#include <string>

namespace velmo {

class Tray {
 public:
  virtual ~Tray() = default;
  // Hover text of the icon.
  virtual void SetTip(const std::string& tip) = 0;
  // A balloon notice.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  virtual void Remove() = 0;
};

}  // namespace velmo

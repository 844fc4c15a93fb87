// A private D-Bus session bus with a small in-memory Secret Service on it, enough for libsecret's
// password lookup and store calls. In silent mode it takes calls and never answers them.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

namespace velmo {

class FakeSecretService {
 public:
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string secret;
  };

  // Starts dbus-daemon and the service; address() is empty when that failed.
  FakeSecretService();
  ~FakeSecretService();

  const std::string& address() const { return address_; }
  void setSilent(bool silent) { silent_ = silent; }
  std::vector<Item> items();
  void clear();

 private:
  static void onMethodCall(GDBusConnection* conn, const gchar* sender, const gchar* path,
                           const gchar* iface, const gchar* method, GVariant* params,
                           GDBusMethodInvocation* inv, gpointer self);
  void handle(const std::string& path, const std::string& method, GVariant* params,
              GDBusMethodInvocation* inv);
  void run(std::string address);

  pid_t daemon_ = -1;
  std::string address_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Item> items_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

}  // namespace velmo

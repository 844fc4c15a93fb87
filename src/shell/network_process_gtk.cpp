#include "shell/network_process_gtk.h"

namespace velmo {

void startNetworkProcess(WebKitWebsiteDataManager* manager) {
  // Only the network process knows the policy, so the question starts it; the answer is not needed.
  webkit_cookie_manager_get_accept_policy(webkit_website_data_manager_get_cookie_manager(manager),
                                          nullptr, nullptr, nullptr);
}

}  // namespace velmo

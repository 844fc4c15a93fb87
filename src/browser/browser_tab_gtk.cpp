// A private tab: a WebKit view on the run's ephemeral context, every page going through the
// tunnel's HTTP port, with guards on navigation, new windows, downloads and permissions.
#include <cstring>

#include "browser/browser_gtk.h"
#include "browser/browser_url.h"
#include "common/log.h"

namespace velmo {

// Each tab shares ownership of this object until its view is gone, so the context outlives the
// views made on it.
BrowserWebContext::~BrowserWebContext() {
  if (context) g_object_unref(context);
  if (data) g_object_unref(data);
}

Result<std::shared_ptr<BrowserWebContext>> newBrowserWebContext(int httpPort) {
  // Without a usable port no context is made at all, so there is never one that would load pages
  // around the proxy.
  if (httpPort <= 0 || httpPort > 65535) return makeError("no tunnel port");
  auto web = std::make_shared<BrowserWebContext>();
  // Cookies, storage and the like stay in memory. Tabs on the same context share them, while
  // another call starts empty.
  web->data = webkit_website_data_manager_new_ephemeral();
  // An empty ignore list: loopback addresses go through the tunnel too.
  const char* const noBypass[] = {nullptr};
  const std::string proxy = "http://127.0.0.1:" + std::to_string(httpPort);
  WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxy.c_str(), noBypass);
  // Set on the data manager before the context exists, so no request can start without the proxy.
  webkit_website_data_manager_set_network_proxy_settings(web->data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
  webkit_network_proxy_settings_free(ps);
  // A certificate error ends the load; the user is offered no way past it.
  webkit_website_data_manager_set_tls_errors_policy(web->data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  webkit_website_data_manager_set_itp_enabled(web->data, FALSE);
  web->context = webkit_web_context_new_with_website_data_manager(web->data);
  // This model turns WebKit's page and resource caching down to the minimum.
  webkit_web_context_set_cache_model(web->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(web->context, FALSE);
  // The signal comes from the context, so one handler covers the downloads of all its tabs.
  g_signal_connect(web->context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     // Nothing a page offers is ever written to disk.
                     webkit_download_cancel(d);
                     logLine("Private browser download refused");
                   }),
                   nullptr);
  return web;
}

// What the signal handlers need, kept apart from the tab object because the view can outlive it.
struct privateBrowserTab::Guards {
  BrowserTabHooks hooks;
  bool closed = false;  // set by close: no guard acts any more

  // The tunnel is asked anew for each decision, so a page opened earlier cannot navigate on after
  // the tunnel has gone. A hook that is not set counts as no tunnel.
  bool allowed(const char* uri) const {
    return !closed && uri != nullptr && browserSafeURL(uri) && hooks.tunnelOn && hooks.tunnelOn();
  }
  // Passes a wanted window on to the owner as an address, under the same conditions as a
  // navigation.
  void offer(const char* uri) const {
    if (allowed(uri) && hooks.newWindow) hooks.newWindow(uri);
  }
};

namespace {

using Guards = privateBrowserTab::Guards;

// Returns null when the action or its request is missing. The text belongs to the request, so it
// must be copied if it is to last longer.
const char* actionURI(WebKitNavigationAction* a) {
  WebKitURIRequest* r = a ? webkit_navigation_action_get_request(a) : nullptr;
  return r ? webkit_uri_request_get_uri(r) : nullptr;
}

// TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default handling,
// which lets an allowed navigation go on.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                      gpointer data) {
  auto* g = static_cast<Guards*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Top-level and frame navigations and redirects alike.
      auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
      const char* uri = actionURI(webkit_navigation_policy_decision_get_navigation_action(nd));
      if (!g->allowed(uri)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
      // Copied while the decision is still open, because the text belongs to the action and the
      // hook called below may run other code.
      const std::string uri = actionURI(webkit_navigation_policy_decision_get_navigation_action(nd))
                                  ? actionURI(webkit_navigation_policy_decision_get_navigation_action(nd))
                                  : "";
      // Never a window of WebKit's own; a safe address becomes a tab.
      webkit_policy_decision_ignore(d);
      g->offer(uri.c_str());
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
      // Content that WebKit cannot display is dropped here and does not go on to become a
      // download. After close, every response is dropped.
      if (g->closed || !webkit_response_policy_decision_is_mime_type_supported(rd)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

}  // namespace

Result<std::unique_ptr<privateBrowserTab>> createPrivateBrowserTab(
    const std::shared_ptr<BrowserWebContext>& web, BrowserTabHooks hooks) {
  if (!web || !web->context) return makeError("系统 WebKitGTK 不可用");
  // The view takes its own reference to the settings, which is why the one made here is released
  // right after the view is created.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-webrtc", FALSE, "enable-media-stream", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-write-console-messages-to-stdout",
      FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // The context can only be given when the view is created, so the view is built with
  // `g_object_new`.
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web->context,
                                              "settings", settings, nullptr));
  g_object_unref(settings);
  if (widget == nullptr) return makeError("系统 WebKitGTK 不可用");
  auto tab = std::make_unique<privateBrowserTab>();
  // A new widget has a floating reference that the first container would take over. Sinking it
  // here makes the tab an owner, so removal from a container does not free the view.
  tab->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
  tab->web_ = web;
  // The view becomes the owner through the call below; the tab's `guards_` is only a borrowed
  // pointer.
  auto* g = new Guards{std::move(hooks)};
  tab->guards_ = g;
  // The guards live as long as the view, so no signal ever reaches freed memory.
  g_object_set_data_full(G_OBJECT(tab->view_), "velmo-guards", g,
                         [](gpointer p) { delete static_cast<Guards*>(p); });
  GObject* v = G_OBJECT(tab->view_);
  g_signal_connect(v, "decide-policy", G_CALLBACK(decidePolicy), g);
  g_signal_connect(v, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* a, gpointer data) -> GtkWidget* {
                     // A page's request for a new view gets null, so no window opens, and its
                     // address goes through the same check as a navigation.
                     static_cast<Guards*>(data)->offer(actionURI(a));
                     return nullptr;
                   }),
                   g);
  g_signal_connect(v, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                     // Covers whatever a page may request, such as location or notifications; TRUE
                     // keeps WebKit's default handler from running.
                     webkit_permission_request_deny(r);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(v, "query-permission-state",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionStateQuery* q, gpointer) -> gboolean {
                     // A page that asks for the state first gets the same answer as one that
                     // requests the permission.
                     webkit_permission_state_query_finish(q, WEBKIT_PERMISSION_STATE_DENIED);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(v, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(v, "script-dialog",
                   G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer) -> gboolean {
                     // Answered without showing anything; a confirmation is declined.
                     const auto type = webkit_script_dialog_get_dialog_type(d);
                     // Alerts and prompts need no answer of their own: returning TRUE is enough to
                     // keep their dialogs away.
                     if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(d, FALSE);
                     } else if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                       // A page may not keep the user from leaving it.
                       webkit_script_dialog_confirm_set_confirmed(d, TRUE);
                     }
                     return TRUE;
                   }),
                   nullptr);
  // TRUE stops the print dialog, including one that a script asks for.
  g_signal_connect(v, "print",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(v, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     // The log records only that a load ended, not the address, as with the other
                     // lines here.
                     if (e == WEBKIT_LOAD_FINISHED) logLine("Private browser navigation completed");
                   }),
                   nullptr);
  g_signal_connect(v, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) -> gboolean {
                     logLine("Private browser navigation failed");
                     // FALSE lets WebKit show its own error page.
                     return FALSE;
                   }),
                   nullptr);
  logLine("Private browser WebKit view ready");
  return tab;
}

privateBrowserTab::~privateBrowserTab() { close(); }

// Gives an empty text before the first load and after `close`, when there is no view.
std::string privateBrowserTab::GetSource() const {
  const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return u ? u : "";
}

std::string privateBrowserTab::GetDocumentTitle() const {
  const char* t = view_ ? webkit_web_view_get_title(view_) : nullptr;
  return t ? t : "";
}

void privateBrowserTab::GoBack() {
  if (view_) webkit_web_view_go_back(view_);
}
void privateBrowserTab::GoForward() {
  if (view_) webkit_web_view_go_forward(view_);
}
void privateBrowserTab::Reload() {
  if (view_) webkit_web_view_reload(view_);
}

bool privateBrowserTab::navigate(const std::string& url) {
  // load_uri runs a javascript: address with no policy decision, so the check is here too.
  if (!view_ || closed_ || !browserSafeURL(url)) return false;
  // The tunnel is not asked here; `decidePolicy` does that when the load begins. So true means
  // only that the load was requested.
  webkit_web_view_load_uri(view_, url.c_str());
  return true;
}

// May be called more than once; the destructor calls it again after an explicit close.
void privateBrowserTab::close() {
  if (closed_) return;
  // Set before anything else, so a callback that comes back into `close` during the steps below
  // returns at once.
  closed_ = true;
  if (view_ == nullptr) return;
  // Must come before the load is stopped, as stopping can emit signals whose handlers look at this
  // flag.
  if (guards_) guards_->closed = true;
  webkit_web_view_stop_loading(view_);
  GtkWidget* w = GTK_WIDGET(view_);
  // The tab's own reference keeps the view alive through both the removal and the destroy.
  if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
  gtk_widget_destroy(w);
  g_object_unref(view_);
  view_ = nullptr;
  // The guards go with the view once its last reference is dropped, so the pointer must not be
  // used after this.
  guards_ = nullptr;
  // Released after the view, which still needs the context while it is being taken down.
  web_.reset();
}

}  // namespace velmo

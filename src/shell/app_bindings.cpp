// What the page may call, and the shell's callbacks into the App.
#include "shell/app_bindings.h"

namespace velmo {

// Registers each method under the name the page calls it by; the Bridge derives the argument
// decoding from the member function's signature. The handlers keep a reference to app, so it must
// outlive the calls made through b.
void bindApp(Bridge& b, App& app) {
  b.bind("Init", app, &App::Init);
  b.bind("Toggle", app, &App::Toggle);
  b.bind("HideToTray", app, &App::HideToTray);
  b.bind("Quit", app, &App::Quit);
  b.bind("SetAutoConnect", app, &App::SetAutoConnect);
  b.bind("SaveTab", app, &App::SaveTab);
  b.bind("SetLightMode", app, &App::SetLightMode);
  b.bind("SetUpstream", app, &App::SetUpstream);
  b.bind("CopyText", app, &App::CopyText);
  b.bind("OpenURL", app, &App::OpenURL);
  b.bind("SetLanguage", app, &App::SetLanguage);
  b.bind("SetAutoStart", app, &App::SetAutoStart);
  b.bind("SetSystemProxy", app, &App::SetSystemProxy);
  b.bind("LockStatus", app, &App::LockStatus);
  b.bind("DisguiseCurrent", app, &App::DisguiseCurrent);
  b.bind("SetLockPin", app, &App::SetLockPin);
  b.bind("VerifyLockPin", app, &App::VerifyLockPin);
  b.bind("DisableLock", app, &App::DisableLock);
  b.bind("DisguiseList", app, &App::DisguiseList);
  b.bind("ApplyDisguise", app, &App::ApplyDisguise);
  b.bind("ConcealmentStatus", app, &App::ConcealmentStatus);
  b.bind("SetConcealment", app, &App::SetConcealment);
  b.bind("SelectRegion", app, &App::SelectRegion);
  b.bind("SelectHy2Node", app, &App::SelectHy2Node);
  b.bind("SelectRouteNode", app, &App::SelectRouteNode);
  b.bind("ProbeAuto", app, &App::ProbeAuto);
  b.bind("PrivateBrowserIntro", app, &App::PrivateBrowserIntro);
  b.bind("OpenPrivateBrowser", app, &App::OpenPrivateBrowser);
  b.bind("GetFreeNodeLatency", app, &App::GetFreeNodeLatency);
  // Backend subsystem.
  b.bind("API", app, &App::API);
  b.bind("AllowConnectBeforeLogin", app, &App::AllowConnectBeforeLogin);
  b.bind("RefreshConfig", app, &App::RefreshConfig);
  b.bind("CheckVersion", app, &App::CheckVersion);
  b.bind("SnoozeUpdate", app, &App::SnoozeUpdate);
  b.bind("Apps", app, &App::Apps);
  // These names must match the ones bound above, since lanes are looked up by the called name; a
  // method left out stays in the quick lane.
  for (const char* name : {"API", "RefreshConfig", "CheckVersion", "Apps"}) {
    b.setLane(name, Bridge::Lane::network);
  }
}

// The closures hold app and bridge by reference and own neither, so both must outlive the returned
// hooks.
ShellHooks makeShellHooks(App& app, Bridge& bridge) {
  ShellHooks h;
  h.startup = [&app](ShellContext* c) { app.startup(c); };
  h.domReady = [&app] { app.domReady(); };
  h.beforeClose = [&app] { return app.beforeClose(); };
  h.shutdown = [&app] { app.shutdown(); };
  h.secondInstance = [&app] { app.showWindow(); };
  h.windowChanged = [&app] { app.windowChanged(); };
  // Only queues the call and returns; done is invoked later from a worker, or at once on this
  // thread when the bridge is already stopping.
  h.call = [&bridge](const std::string& method, const OrderedJson& args,
                     std::function<void(BridgeReply)> done) {
    bridge.call(method, args, std::move(done));
  };
  return h;
}

ShellHooks makeShellHooks(App& app) {
  auto bridge = std::make_shared<Bridge>();
  bindApp(*bridge, app);
  // Its call hook refers to the bridge without owning it, and is replaced next by one that shares
  // ownership.
  ShellHooks h = makeShellHooks(app, *bridge);
  // The hooks own the bridge; its workers stop when the shell lets go of them.
  h.call = [bridge](const std::string& method, const OrderedJson& args,
                    std::function<void(BridgeReply)> done) {
    bridge->call(method, args, std::move(done));
  };
  // Copied out first, since the wrapper assigned below must still run it.
  auto shutdown = h.shutdown;
  h.shutdown = [bridge, shutdown] {
    // The App shuts down while the bridge still works; stop then rejects queued calls and waits
    // for running ones.
    shutdown();
    bridge->stop();
  };
  return h;
}

}  // namespace velmo

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/build_config.h"
#include "common/embedded.h"
#include "common/log.h"
#include "shell/app_bindings.h"
#include "shell/desktop_identity.h"
#include "shell/desktop_shell.h"
#include "shell/loopback_shell.h"
#include "sysproxy/gnome_proxy.h"
#include "startup/cleanup.h"
#include "startup/fatal.h"
#include "startup/new_paths.h"
#include "startup/page_process_dir.h"
#include "startup/single_instance.h"
#include "startup/startup.h"
#include "startup/usage.h"
#include "startup/window_size.h"
#include "store/store.h"
#include "sysproxy/sysproxy.h"
#include "tray/session_end.h"
#include "tray/status_tray.h"

namespace velmo {

int runProgram(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine cl = parseCommandLine(args);
  // The clean-up process touches nothing else: no data folder, no settings, no window.
  if (cl.cleanup) {
    cleanupAndExit(cl.uninstall);
    return 0;
  }
  // A user's first commands: answered before anything is created or locked.
  if (cl.help || cl.version) {
    std::fputs((cl.help ? helpText() : versionText()).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  Result<Paths> paths = newPaths();
  if (!paths) fatal("无法创建数据目录：" + paths.error());

  if (!cl.serveError.empty()) {
    logLine(cl.serveError);
    return 2;
  }
  // The loopback shell is for tests and headless machines: several may run side by side, so it
  // stays outside the single-instance lock of the desktop window.
  if (cl.serve) {
    std::shared_ptr<App> app = newApp(*paths, cl.autostart);
    LoopbackOptions options;
    options.port = *cl.serve;
    options.startHidden = cl.autostart;
    options.assets = embedded::frontend::files();
    int status = runLoopbackShell(options, makeShellHooks(*app));
    return status;
  }

  gnome_proxy::claimBackend();
  // Before the App's threads; the display is needed for the work area, and without one the
  // shell reports the error below.
  setDesktopIdentity();
  // Declared before the App so that it outlives the App's last background task.
  std::unique_ptr<DesktopShell> shell;
  // Outlives the App too: signals stay swallowed until the process is gone.
  std::unique_ptr<SessionEnd> sessionEnd;
  Result<InstanceClaim> claim = claimSingleInstance(args);
  if (!claim) fatal("启动失败：" + claim.error());
  if (claim->handedOver) return 0;

  const WindowSize size = initialWindowSize();
  std::shared_ptr<App> app;
  WindowOptions options;
  options.width = size.width;
  options.height = size.height;
  options.startHidden = cl.autostart;
  options.webviewDataDir = paths->webview;
  options.assets = embedded::frontend::files();
  // Empty in a release build: only a dev build's page trusts the dev backend's CA.
  options.extraCAFile = config::extraCAFile();
  options.extraCAAddresses = {config::apiBase(), config::routeHost()};
  options.pageProcessDir = pageProcessDir();
  // The App is made while the window and its page start: its store may wait on the Secret
  // Service, and the page's web process needs the loop turning to come up.
  options.prepare = [&app, &paths, autostart = cl.autostart] {
    app = newApp(*paths, autostart);
    // Off the loop: the desktop proxy a crashed run left behind, the autostart entry's command,
    // and the disguise icons the tray shows from its first moment.
    app->restoreSystemState();
    app->extractDisguiseIcons();
  };
  options.settle = [&](WindowOptions& o, ShellHooks& hooks) {
    app->startTray = [](App& a) { return startTray(a.handlerForTray()); };
    app->runBrowser = [](App& a) { return runPrivateBrowserWindow(a.handlerForBrowser()); };
    o.title = app->localize(app->disguiseLabel());
    o.lightMode = app->store->Get().LightMode;
    hooks = makeShellHooks(*app);
    // Installed whether or not there is a tray: the proxy goes back before the session ends.
    sessionEnd = watchSessionEnd(app->handlerForTray());
  };

  shell = std::make_unique<DesktopShell>(std::move(options), ShellHooks{});
  claim->primary->listen([s = shell.get()](const Handover&) {
    logLine("another launch handed over");
    s->secondInstance();
  });
  Status status = shell->run();
  if (sessionEnd) sessionEnd->detach();
  // No hand-over may reach the shell once it is gone.
  claim->primary.reset();
  if (!status) fatal("启动失败：" + status.error());
  app.reset();
  return 0;
}

}  // namespace velmo

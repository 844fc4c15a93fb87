// Runs a DesktopShell on the test's main thread while a driver thread talks to it through its
// thread-safe operations, the way the App does.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "common/files.h"
#include "shell/desktop_shell.h"
#include "test_support/temp_dir.h"

namespace velmo {

using namespace std::chrono_literals;

// Runs `f` on the GTK thread and waits for it.
template <class F>
auto onUi(F f) -> decltype(f()) {
  using R = decltype(f());
  struct Job {
    F f;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(f), {}};
  auto fut = job->done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->f());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  fut.wait();
  return fut.get();
}

inline GtkWindow* mainWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL &&
        gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(l->data)),
                                    "velmo-main")) {
      found = GTK_WINDOW(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// This process's children and the name of each one's executable.
inline std::map<int, std::string> childProcesses() {
  std::map<int, std::string> children;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    Result<std::string> stat = readFile("/proc/" + pid + "/stat");
    if (!stat) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so read after its last ')'.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state, parent;
    if (!(rest >> state >> parent) || parent != self) continue;
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
    children[std::stoi(pid)] = ec ? std::string() : exe.filename().string();
  }
  return children;
}

// The web view the main window holds as its only child.
inline WebKitWebView* mainWebView() { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(mainWindow()))); }

struct ScriptResult {
  bool ok = false;
  std::string value;  // JSON text of the result, or the error
};

class ShellHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
    ASSERT_FALSE(tmp.root().empty());
    // WebKit and GTK write caches under these; keep them inside the test's folder.
    ::setenv("HOME", tmp.root().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", tmp.path("cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmp.path("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", tmp.path("data").c_str(), 1);
    ASSERT_TRUE(makeDirs(tmp.path("cache")).ok());
    options.webviewDataDir = tmp.path("Velmo/webview");
    options.assets = embedded::frontend::files();
    // As the program runs its page: without the JIT.
    options.pageProcessDir = VELMO_BUILD_DIR "/page-process";
  }

  // Builds the shell with `hooks` (domReady is wrapped to signal the driver), runs it, and runs
  // `drive` on another thread; the shell is asked to quit when `drive` returns.
  void runWith(ShellHooks hooks, const std::function<void()>& drive) {
    auto readyPromise = std::make_shared<std::promise<void>>();
    auto readyOnce = std::make_shared<std::once_flag>();
    ready = readyPromise->get_future().share();
    auto userDomReady = hooks.domReady;
    hooks.domReady = [=] {
      if (userDomReady) userDomReady();
      std::call_once(*readyOnce, [&] { readyPromise->set_value(); });
    };
    auto userBeforeClose = hooks.beforeClose;
    hooks.beforeClose = [this, userBeforeClose] {
      if (forceClose) return false;
      return userBeforeClose ? userBeforeClose() : false;
    };
    shell = std::make_unique<DesktopShell>(options, std::move(hooks));
    // A stuck test still ends: the watchdog fails it and closes the window.
    guint watchdog = g_timeout_add_seconds(
        240,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<ShellHarness*>(data);
          ADD_FAILURE() << "watchdog: the test did not finish";
          self->forceClose = true;
          self->shell->quit();
          return G_SOURCE_REMOVE;
        },
        this);
    std::thread driver([&] {
      drive();
      forceClose = true;
      shell->quit();
    });
    Status s = shell->run();
    driver.join();
    g_source_remove(watchdog);
    EXPECT_TRUE(s.ok()) << s.error();
  }

  bool waitReady() { return ready.wait_for(120s) == std::future_status::ready; }

  // Evaluates `script` in the page and waits for its JSON result.
  ScriptResult eval(const std::string& script) {
    auto p = std::make_shared<std::promise<ScriptResult>>();
    auto f = p->get_future();
    shell->evaluateScript(script, [p](bool ok, const std::string& r) { p->set_value({ok, r}); });
    if (f.wait_for(60s) != std::future_status::ready) return {false, "timeout"};
    return f.get();
  }

  // Re-evaluates `expr` until it gives `want` (as JSON text); returns the last result.
  std::string evalUntil(const std::string& expr, const std::string& want,
                        std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      ScriptResult r = eval(expr);
      last = r.ok ? r.value : "error: " + r.value;
      if (last == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  TempDir tmp;
  WindowOptions options;
  std::unique_ptr<DesktopShell> shell;
  std::shared_future<void> ready;
  std::atomic<bool> forceClose{false};
};

}  // namespace velmo

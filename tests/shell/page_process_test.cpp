// The main window's web process runs the page's scripts without JavaScriptCore's JIT when given
// the extension's folder; another web context in the same program (as the private browser's)
// keeps it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <string>

#include "shell/page_process/messages.h"
#include "shell_harness.h"
#include "test_support/jit_probe.h"

namespace velmo {
namespace {

// A hot loop with a regular expression: enough to tier up, which crashed a half-disabled engine.
constexpr const char* kHotLoop =
    "(() => { let x = 0; for (let i = 0; i < 2e6; ++i) { x = (x + i * 7) % 1000003; }"
    " return x + (/^(a+)+b$/.test('aaab') ? 1 : 0); })()";
constexpr const char* kHotLoopResult = "148";

class PageProcessTest : public ShellHarness {};

// Runs `script` in a web view of a context of its own on an empty page, as the private browser
// makes its own contexts, and gives its result as JSON text.
std::string evalInOtherContext(const std::string& script) {
  struct Run {
    std::string script;
    std::promise<std::string> result;
    WebKitWebContext* context = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
  };
  auto* run = new Run{script, {}};
  auto future = run->result.get_future();
  onUi([run] {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    run->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    run->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(run->context));
    run->window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(run->window), GTK_WIDGET(run->view));
    gtk_widget_show_all(run->window);
    g_signal_connect(run->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       auto* r = static_cast<Run*>(data);
                       webkit_web_view_evaluate_javascript(
                           v, r->script.c_str(), -1, nullptr, nullptr, nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer d) {
                             auto* r = static_cast<Run*>(d);
                             GError* err = nullptr;
                             JSCValue* value =
                                 webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                             std::string text;
                             if (value != nullptr) {
                               char* json = jsc_value_to_json(value, 0);
                               text = json ? json : "undefined";
                               g_free(json);
                               g_object_unref(value);
                             } else {
                               text = std::string("error: ") + (err ? err->message : "?");
                               if (err) g_error_free(err);
                             }
                             r->result.set_value(text);
                           },
                           r);
                     }),
                     run);
    webkit_web_view_load_uri(run->view, "about:blank");
    return 0;
  });
  std::string text = future.wait_for(120s) == std::future_status::ready ? future.get() : "timeout";
  onUi([run] {
    webkit_web_view_terminate_web_process(run->view);
    gtk_widget_destroy(run->window);
    g_object_unref(run->context);
    return 0;
  });
  // `run` stays: a late callback of its view would otherwise find it gone.
  return text;
}

TEST_F(PageProcessTest, PageRunsWithoutTheJitAndOtherContextsKeepIt) {
  ASSERT_EQ(options.pageProcessDir, VELMO_BUILD_DIR "/page-process");
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    ScriptResult jit = eval(kJitProbeScript);
    ASSERT_TRUE(jit.ok) << jit.value;
    EXPECT_EQ(jit.value, "false");
    ScriptResult hot = eval(kHotLoop);
    ASSERT_TRUE(hot.ok) << hot.value;
    EXPECT_EQ(hot.value, kHotLoopResult);
    // The page's own process is still the one that answers: the loop did not end it.
    EXPECT_EQ(eval("1 + 1").value, "2");
    EXPECT_EQ(evalInOtherContext(kJitProbeScript), "true");
  });
}

TEST_F(PageProcessTest, PageKeepsTheJitWithoutTheFolderOrTheModule) {
  // Named but empty, as when an installation lost the module: the window starts all the same.
  options.pageProcessDir = tmp.path("page-process");
  ASSERT_TRUE(makeDirs(options.pageProcessDir).ok());
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(eval(kJitProbeScript).value, "true");
    EXPECT_EQ(eval(kHotLoop).value, kHotLoopResult);
  });
}

// Without the JIT the page's collections wait for its allocation rather than a timer, so a page
// that allocates still collects what it dropped. Each call is a job of its own: a WeakRef keeps
// its target only until the job that made it ends.
TEST_F(PageProcessTest, PageThatAllocatesStillCollectsWhatItDropped) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    ASSERT_EQ(eval("window.dropped = new WeakRef({ items: new Array(1000).fill(1) }); 0").value, "0");
    EXPECT_EQ(eval("window.dropped.deref() !== undefined").value, "true");
    ScriptResult churn = eval(
        "(() => { let n = 0; for (let i = 0; i < 400; ++i) n += new Array(10000).fill(i).length; return n; })()");
    ASSERT_TRUE(churn.ok) << churn.value;
    EXPECT_EQ(churn.value, "4000000");
    EXPECT_EQ(eval("window.dropped.deref() === undefined").value, "true");
  });
}

// Sends the main window's page the program's heap release message, and gives the name of the
// reply, or the error when none came.
std::string askPageToReleaseItsHeap() {
  auto reply = std::make_shared<std::promise<std::string>>();
  auto answer = reply->get_future();
  onUi([reply] {
    webkit_web_view_send_message_to_page(
        mainWebView(), webkit_user_message_new(page_process::kReleaseFreeHeap, nullptr), nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> reply(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          WebKitUserMessage* message =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (message == nullptr) {
            (*reply)->set_value(std::string("error: ") + (error ? error->message : "?"));
            g_clear_error(&error);
            return;
          }
          (*reply)->set_value(webkit_user_message_get_name(message));
          g_object_unref(message);
        },
        new std::shared_ptr<std::promise<std::string>>(reply));
    return 0;
  });
  return answer.wait_for(60s) == std::future_status::ready ? answer.get() : "timeout";
}

TEST_F(PageProcessTest, PageProcessGivesBackItsFreeHeapWhenAsked) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(askPageToReleaseItsHeap(), page_process::kReleaseFreeHeap);
    // And again, as after every change of the page: the handler stays.
    EXPECT_EQ(askPageToReleaseItsHeap(), page_process::kReleaseFreeHeap);
    EXPECT_EQ(eval("1 + 1").value, "2");
  });
}

TEST_F(PageProcessTest, WithoutTheModuleTheReleaseIsUnansweredAndThePageRuns) {
  options.pageProcessDir = tmp.path("page-process");
  ASSERT_TRUE(makeDirs(options.pageProcessDir).ok());
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_NE(askPageToReleaseItsHeap(), page_process::kReleaseFreeHeap);
    EXPECT_EQ(eval("1 + 1").value, "2");
  });
}

}  // namespace
}  // namespace velmo

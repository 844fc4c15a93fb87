// The page's scripts are small and mostly idle, so JavaScriptCore's interpreter runs them well
// enough, and without the JIT the process keeps none of the compilers' code and memory resident
// (about 9 MiB).
#include "shell/page_process/page_process.h"

#include <jsc/jsc.h>

namespace {

// Everything that JSC_useJIT=false turns off when the engine starts. The engine derives these
// only then, so turning useJIT off here alone leaves the JIT tiers on, and the first hot loop
// crashes the process.
constexpr const char* kOff[] = {"useJIT",       "useBaselineJIT",   "useDFGJIT", "useFTLJIT",
                                "useRegExpJIT", "useDOMJIT",        "useBBQJIT", "useOMGJIT",
                                "useWasmSIMD",  "useConcurrentJIT"};

bool known(const char* name) {
  gboolean value = FALSE;
  return jsc_options_get_boolean(name, &value) != FALSE;
}

}  // namespace

namespace velmo::page_process {

bool runWithoutJit() {
  // An engine whose options are named otherwise keeps its JIT whole rather than half off.
  for (const char* name : kOff) {
    if (!known(name)) return false;
  }
  if (!known("usePollingTraps")) return false;
  guint retries = 0;
  if (!jsc_options_get_uint("reoptimizationRetryCounterMax", &retries)) return false;
  for (const char* name : kOff) jsc_options_set_boolean(name, FALSE);
  jsc_options_set_uint("reoptimizationRetryCounterMax", 0);
  // As when started without the JIT: the engine's traps are polled, having no compiled code to
  // stop at.
  jsc_options_set_boolean("usePollingTraps", TRUE);
  return true;
}

}  // namespace velmo::page_process

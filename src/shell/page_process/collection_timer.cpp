// Without the JIT the engine runs every collection as a full one, and its timer for partial
// collections, which never learns how long one takes, asks for one within a minute or two of any
// small allocation: a tab change, the page's start, a rewritten text. An idle page then wakes to
// collect a hundred KiB or so. Slowed a thousandfold, that timer waits an hour or more for what
// an idle page allocates, so collections come when its allocation reaches the engine's heap
// limits, or under memory pressure, as before.
#include "shell/page_process/page_process.h"

#include <jsc/jsc.h>

namespace velmo::page_process {

void collectOnAllocation() {
  constexpr const char* kRate = "percentCPUPerMBForEdenTimer";
  double rate = 0;
  if (!jsc_options_get_double(kRate, &rate) || rate <= 0) return;
  jsc_options_set_double(kRate, rate / 1000);
}

}  // namespace velmo::page_process

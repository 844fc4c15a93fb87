// store_update_loop <settings.json>: updates the store without pause until killed, printing one
// line after its first save so that the test knows the loop is running.
#include <cstdio>
#include <string>

#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = velmo::Store::loadStore(argv[1]);
  for (long i = 0;; ++i) {
    store->Update([i](velmo::Settings& s) {
      s.Tab = static_cast<int>(i % 3);
      s.Token = "token-" + std::to_string(i);
      s.Regions.assign(static_cast<size_t>(50 + i % 200), "region-" + std::to_string(i));
    });
    if (i == 0) {
      std::puts("running");
      std::fflush(stdout);
    }
  }
}

#include <pthread.h>

#include <cstring>

#include "common/thread_name.h"

namespace velmo {

void nameThisThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  // Only a cosmetic label: a failure leaves the inherited name.
  (void)::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace velmo

#include "in_process.h"

#include <cstdlib>

#include "harness.h"

namespace velmo::test {

const velmo::node::TlsContexts& trustingContexts() {
  static const velmo::node::TlsContexts* contexts = [] {
    ::setenv("VELMO_EXTRA_CA", testCerts().caCert.c_str(), 1);
    return new velmo::node::TlsContexts;
  }();
  return *contexts;
}

}  // namespace velmo::test

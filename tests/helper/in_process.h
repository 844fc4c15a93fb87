// For tests that drive the helper's own classes in this process rather than its program.
#pragma once

#include <chrono>

#include "asio_setup.h"
#include "tls_stream.h"

namespace velmo::test {

// In-process client contexts that trust the tests' CA, as the dev build's helper does through
// VELMO_EXTRA_CA.
const velmo::node::TlsContexts& trustingContexts();

// Runs `io` in short slices until `done` or about ten seconds of slices have passed.
template <typename Done>
bool runUntil(asio::io_context& io, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace velmo::test

// One GET over an open stream (TLS added for https), for the connectivity check and the prober:
// only the status line matters.
#pragma once

#include "common/result.h"
#include "stream.h"
#include "tls_stream.h"
#include "url.h"

namespace velmo::node {

// The response's status code; the error text when the request or the TLS handshake failed.
awaitable<Result<int>> fetchStatus(StreamPtr stream, const Url& url, const TlsContexts& tls);

}  // namespace velmo::node

// One GET over an open stream (TLS added for https), for the connectivity check and the prober:
// only the status line matters.
#pragma once

#include "common/result.h"
#include "stream.h"
#include "tls_stream.h"
#include "url.h"

namespace velmo::node {

// The response's status code; the error text when the request or the TLS handshake failed.
// With `session` (https only), the session it holds is offered and the one this request is given
// is kept in it (see TlsStream::connect); a failed request empties it, so the next one starts
// afresh.
awaitable<Result<int>> fetchStatus(StreamPtr stream, const Url& url, const TlsContexts& tls,
                                   std::shared_ptr<TlsSession> session = nullptr);

}  // namespace velmo::node

// Ties a libcurl transfer to a Context: the transfer is abandoned within about a second of the
// context ending (libcurl asks its progress callback that often, also while nothing arrives).
// Header only, for the folders that make requests.
#pragma once

#include "common/context.h"
#include "common/curl_api.h"

namespace velmo {

inline int curlStillWanted(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->done() ? 1 : 0;
}

// `cancel` must outlive the transfer.
inline void cancelWith(const CurlApi& curl, CURL* easy, const Context* cancel) {
  curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &curlStillWanted);
  curl.easy_setopt(easy, CURLOPT_XFERINFODATA, cancel);
}

}  // namespace velmo

// Standalone Asio with coroutines; operations report errors as values, never by throwing.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace velmo::node {

using asio::awaitable;
using tcp = asio::ip::tcp;
using ErrorCode = std::error_code;
using Clock = std::chrono::steady_clock;

// A failed system call's error in the category Asio's own errors use, so that comparisons
// against asio::error values (connection_refused and the like) hold.
inline ErrorCode systemError(int err) { return ErrorCode(err, asio::error::get_system_category()); }
inline ErrorCode lastSystemError() { return systemError(errno); }

inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace velmo::node

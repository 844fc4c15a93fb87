// Standalone Asio with coroutines; operations report errors as values, never by throwing.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <system_error>

namespace velmo::node {

using asio::awaitable;
using tcp = asio::ip::tcp;
using ErrorCode = std::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace velmo::node

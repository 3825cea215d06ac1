#pragma once

#include <boost/asio/generic/stream_protocol.hpp>

namespace http {

// A connection's socket. Generic rather than TCP, so that the HTTP request fuzzer can serve a
// connection over a socket pair.
using Socket = boost::asio::generic::stream_protocol::socket;

}  // namespace http

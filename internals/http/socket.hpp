#pragma once

#include <boost/asio/generic/stream_protocol.hpp>

namespace http {

// A connection's socket: TCP in the server, a socket pair in tests.
using Socket = boost::asio::generic::stream_protocol::socket;

}  // namespace http

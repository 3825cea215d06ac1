#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// Largest request line plus header block; a larger one is answered 431.
inline constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// Request bodies are read whole up to this size before the handler runs; a larger one is cut and
// reported to the handler with kBodyTooLarge.
inline constexpr std::size_t kBodyLimit = 1u << 20;
inline constexpr const char* kBodyTooLarge = "http: request body over the 1 MiB limit";

// What a connection may take before the server closes it: time, buffer bytes, descriptors.
struct ConnectionLimits {
  // From the first byte of a request head to its end; past it the client gets 408.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(20);
  // The longest pause between two reads of a request body.
  std::chrono::milliseconds body_pause = std::chrono::seconds(20);
  // The longest a reply may wait for its client to take more of it; past it the connection is
  // reset.
  std::chrono::milliseconds reply_stall = std::chrono::seconds(20);
  // Bytes held in unfinished request heads, all connections together; past it the connections
  // holding the largest ones are closed. 0: no budget.
  std::size_t unfinished_heads_budget = 64u << 20;
};

}  // namespace http

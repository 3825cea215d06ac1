#pragma once

// The service's own operating settings, read from the environment after the environment file is
// loaded. Each has a default; a value that cannot be read stops the start.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace settings {

struct Settings {
  // HASH_QUEUE_LIMIT: new logins and registrations are answered 503 while the hashing work
  // already waiting would take longer than this.
  std::chrono::milliseconds hash_queue_limit = std::chrono::seconds(5);
  // REQUEST_HEAD_TIMEOUT: a request head must be complete this long after its first byte.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(20);
  // REQUEST_BODY_TIMEOUT: the longest pause between two reads of a request body.
  std::chrono::milliseconds body_pause = std::chrono::seconds(20);
  // REPLY_STALL_TIMEOUT: the longest a reply may wait for its client to take more of it.
  std::chrono::milliseconds reply_stall = std::chrono::seconds(20);
  // DATABASE_TIMEOUT: the longest a request's database work may take, from joining the database
  // threads' queue to the statement's answer.
  std::chrono::milliseconds database_timeout = std::chrono::seconds(10);
  // UNFINISHED_HEADS_BUDGET: bytes all connections together may hold in unfinished request heads.
  std::size_t unfinished_heads_budget = 64u << 20;
  // METRICS_ADDR: "host:port" where GET /metrics is served; empty (the default): nowhere.
  std::string metrics_address;
};

errors::Result<Settings> Read();

// "1500ms", "5s", "1.5s", "2m": a positive number and a unit, at least a millisecond.
errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);
// "65536", "512KiB", "64MiB", "1GiB": a whole number of bytes, with a binary unit or none.
errors::Result<std::size_t> ParseSize(std::string_view text);
// A size for UNFINISHED_HEADS_BUDGET: at least a byte for each of the event loops that share it.
errors::Result<std::size_t> ParseHeadsBudget(std::string_view text, unsigned event_loops);

}  // namespace settings

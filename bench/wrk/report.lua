-- The end of every run as one line for bench/run to read:
--   result <requests/s> <p50 ms> <p99 ms> <requests> <errors>
-- Errors count failed connects, reads and writes, timeouts and replies with a status of 400 or more.
return function(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format("result %.2f %.3f %.3f %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.requests,
    errors.connect + errors.read + errors.write + errors.status + errors.timeout))
end

-- What every script shares: numbering threads, counting replies by status, and the end of every
-- run as one line for bench/run to read:
--   result <served/s> <p50 ms> <p99 ms> <replies> <errors> <busy> <served>
-- served: replies with the status the script expects; busy: 503 replies (the service shedding
-- load, which it is meant to do); errors: failed connects, reads and writes, timeouts and every
-- other reply. Latencies are over all replies, 503s included.
--
-- A script does `local report = dofile(here .. "report.lua")`, then `setup = report.setup` and
-- `done = report.done`; one that sets `response = report.response` has every reply counted by
-- status, and only 200 counts as served. Without it wrk's own count of statuses of 400 or more
-- is used, and there is no busy count: the health script leaves the callback out, since wrk then
-- skips collecting headers and bodies, which would slow the client more than the service.
local report = {}

-- setup() and done() run in an environment of their own; done() reads each thread's counts
-- through the handles setup() collected.
local threads = {}

function report.setup(thread)
  thread:set("thread_number", #threads)
  threads[#threads + 1] = thread
end

-- Globals, since thread:get() reads only globals.
replies_ok, replies_busy, replies_other = 0, 0, 0

-- Milliseconds of waiting owed for 503 replies, when the script's clients do as Retry-After says.
local owed = nil

function report.response(status, headers)
  if status == 200 then
    replies_ok = replies_ok + 1
  elseif status == 503 then
    replies_busy = replies_busy + 1
    if owed then
      local seconds = tonumber(headers["Retry-After"] or headers["retry-after"] or "") or 1
      owed[#owed + 1] = 1000 * seconds
    end
  else
    replies_other = replies_other + 1
  end
end

-- From init(): each 503 makes one of this thread's connections wait as long as its Retry-After
-- says before its next request, as a client that follows it would. wrk asks delay() for whichever
-- connection of the thread sends next, so the wait may fall on another connection than the one
-- answered 503; the number of waits, and so the load offered, is the same.
function report.honour_retry_after()
  owed = {}
  delay = function()
    return #owed > 0 and table.remove(owed, 1) or 0
  end
end

function report.done(summary, latency)
  local errors = summary.errors
  local failed = errors.connect + errors.read + errors.write + errors.timeout
  local served, busy = 0, 0
  if response then
    for _, thread in ipairs(threads) do
      served = served + thread:get("replies_ok")
      busy = busy + thread:get("replies_busy")
      failed = failed + thread:get("replies_other")
    end
  else
    served = summary.requests - errors.status
    failed = failed + errors.status
  end
  io.write(string.format("result %.2f %.3f %.3f %d %d %d %d\n",
    served / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.requests, failed, busy, served))
end

return report

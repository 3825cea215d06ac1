-- Registrations, each with an email no other request uses: the run's tag, the thread's number
-- and a counter of the thread's own. Replies are counted by status: 200 is served, 503 is the
-- service shedding load.
--   wrk ... -s register.lua URL -- TAG [retry-after]
-- With "retry-after", a connection answered 503 waits as long as the reply says before going on.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(here .. "report.lua")
setup = report.setup
response = report.response
done = report.done

local tag
local counter = 0
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  tag = args[1] or "run"
  if args[2] == "retry-after" then report.honour_retry_after() end
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"Name":"Bench","Email":"%s-%d-%d@bench.test","Password":"correct horse battery"}',
    tag, thread_number, counter)
  return wrk.format("POST", "/user/register", headers, body)
end

-- Registrations, each with an email no other request uses: the run's tag, the thread's number
-- and a counter of the thread's own.
--   wrk ... -s register.lua URL -- TAG
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
done = dofile(here .. "report.lua")

local next_thread = 0
function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
end

local tag
local counter = 0
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  tag = args[1] or "run"
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"Name":"Bench","Email":"%s-%d-%d@bench.test","Password":"correct horse battery"}',
    tag, thread_number, counter)
  return wrk.format("POST", "/user/register", headers, body)
end

-- Logins against existing accounts "<prefix><n>@bench.test" for n in 1..count, picked at random,
-- all with the password "correct horse battery".
--   wrk ... -s login.lua URL -- PREFIX COUNT
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
done = dofile(here .. "report.lua")

local next_thread = 0
function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
end

local prefix, count
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  prefix = args[1] or "login"
  count = tonumber(args[2] or "1")
  math.randomseed(os.time() * 100 + thread_number)
end

function request()
  local body = string.format('{"Email":"%s%d@bench.test","Password":"correct horse battery"}',
    prefix, math.random(count))
  return wrk.format("POST", "/user/login", headers, body)
end

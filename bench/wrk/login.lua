-- Logins against existing accounts "<prefix><n>@bench.test" for n in 1..count, picked at random,
-- all with the password "correct horse battery". Replies are counted by status: 200 is served,
-- 503 is the service shedding load.
--   wrk ... -s login.lua URL -- PREFIX COUNT [retry-after]
-- With "retry-after", a connection answered 503 waits as long as the reply says before going on.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(here .. "report.lua")
setup = report.setup
response = report.response
done = report.done

local prefix, count
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  prefix = args[1] or "login"
  count = tonumber(args[2] or "1")
  math.randomseed(os.time() * 100 + thread_number)
  if args[3] == "retry-after" then report.honour_retry_after() end
end

function request()
  local body = string.format('{"Email":"%s%d@bench.test","Password":"correct horse battery"}',
    prefix, math.random(count))
  return wrk.format("POST", "/user/login", headers, body)
end

-- The health route on every connection, as fast as it answers; with an argument, each connection
-- pauses that many milliseconds between requests instead (a steady load that leaves the cores to
-- something else).
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(here .. "report.lua")
setup = report.setup
done = report.done

wrk.method = "GET"
wrk.path = "/api/v1/health"

function init(args)
  local pause = tonumber(args[1] or "0")
  -- wrk takes the timer path for every request once delay exists, so define it only when pacing.
  if pause > 0 then
    delay = function() return pause end
  end
end

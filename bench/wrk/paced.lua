-- Like rotate.lua, but each connection waits PACE_MS milliseconds (default 10) after every
-- answer before it sends its next request: at 64 connections the offered load is a little under
-- 64 * 1000 / (PACE_MS + latency) requests per second whatever the build, so the CPU per request
-- and the latency of two builds compare at (nearly) the same rate.
local reqs, n, i = {}, 1000, 0
local pace = tonumber(os.getenv("PACE_MS") or "10")

init = function(args)
  n = tonumber(args[1] or "1000")
  for k = 0, n - 1 do
    reqs[k] = wrk.format("GET", "/", { ["Cookie"] = string.format("taliro-pmx-session=sess-%05d", k) })
  end
end

request = function()
  local r = reqs[i]
  i = (i + 1) % n
  return r
end

delay = function()
  return pace
end

-- The shared end-of-run line.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "summary.lua")

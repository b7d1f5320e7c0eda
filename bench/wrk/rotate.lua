-- Rotates the session cookie over sess-00000 .. sess-<N-1> (N is the script argument, 1000 by
-- default), one request per key in turn, so concurrent refreshes seldom meet on a key.
-- With PACE_MS set, each connection waits that many milliseconds after every answer before it
-- sends its next request: at 64 connections and 10 ms the offered load is a little under
-- 64 * 1000 / (10 + latency) requests per second whatever the build.
local reqs, n, i = {}, 1000, 0
local pace = tonumber(os.getenv("PACE_MS") or "")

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

if pace then
  delay = function()
    return pace
  end
end

-- The shared end-of-run line.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "summary.lua")

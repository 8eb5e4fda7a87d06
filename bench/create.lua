-- POST of new rates on kept-alive connections. Every request names a city of its own
-- (round, thread, counter), so no two rates overlap and every answer is 201.
dofile(os.getenv("TARVEX_BENCH_DIR") .. "/report.lua")

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

local round = "0"
local counter = 0
local path = "/admin/per-diem-rates/"
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  round = args[1] or "0"
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"country":"DE","city":"Bench %s-%d-%d","currency":"EUR","full_day":"28.00",' ..
    '"partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",' ..
    '"valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG 2024"}',
    round, tid or 0, counter)
  return wrk.format("POST", path, headers, body)
end

-- POST of retires of one rate on kept-alive connections, its last day moving between two days,
-- so that every answer is 200 and each replaces the rate's record: the memory a long run of
-- retires leaves behind. With a rate PDR-1 created first (open-ended, before 2030-06-30):
--
--   wrk -t2 -c4 -d80s -s bench/retire.lua http://127.0.0.1:PORT
--
-- and the server's VmRSS (/proc/PID/status) read before and after.
local counter = 0
local path = "/admin/per-diem-rates/PDR-1/retire"
local headers = { ["Content-Type"] = "application/json" }

function request()
  counter = counter + 1
  local day = (counter % 2 == 0) and "2030-06-30" or "2030-07-01"
  return wrk.format("POST", path, headers, '{"valid_to":"' .. day .. '"}')
end

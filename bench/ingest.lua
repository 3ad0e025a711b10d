-- POSTs of 100 items each, every item a distinct address, for bench/ingest.sh.
--   wrk ... -s bench/ingest.lua URL -- RUN
-- RUN (0-255) keeps the addresses of separate runs apart.  Each wrk thread
-- counts on its own: address fdRR:TT::HHHH:LLLL, RR the run, TT the thread.
-- done() prints the items answered 200 and the requests answered otherwise.
local threads = {}
local counter = 0

function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

function init(args)
  run = tonumber(args[1] or "0")
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  prefix = string.format("fd%02x:%x::", run, tid)
end

local parts = {}
function request()
  for i = 1, 100 do
    local c = counter
    counter = counter + 1
    parts[i] = string.format('{"ip":"%s%x:%x","scope":"ingest"}', prefix, math.floor(c / 65536), c % 65536)
  end
  return wrk.format(nil, nil, nil, "[" .. table.concat(parts, ",") .. "]")
end

function done(summary, latency, requests)
  local bad = summary.errors.status
  local good = summary.requests - bad
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("INGEST requests=%d non2xx=%d items200=%d seconds=%.2f items_per_s=%.0f p99_ms=%.1f" ..
    " connect_errors=%d read_errors=%d timeouts=%d\n",
    summary.requests, bad, good * 100, secs, good * 100 / secs, latency:percentile(99) / 1000,
    e.connect, e.read, e.timeout))
end

-- A POST whose one item has an invalid address: parsed, skipped, answered 200.
wrk.method = "POST"
wrk.body = '[{"ip":"x","scope":"a"}]'
wrk.headers["Content-Type"] = "application/json"

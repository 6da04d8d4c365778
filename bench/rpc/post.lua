-- wrk: POST the JSON-RPC request in the environment variable BODY on every request (keep-alive).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BODY")

-- GET with a new connection for every request: the server closes after each answer.
dofile(os.getenv("TARVEX_BENCH_DIR") .. "/report.lua")
wrk.headers["Connection"] = "close"

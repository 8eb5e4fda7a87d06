-- GET on kept-alive connections: the URL as given, nothing added.
dofile(os.getenv("TARVEX_BENCH_DIR") .. "/report.lua")

# The README's commands. `make run` and `make test` do all the set-up themselves: on a fresh
# clone they install the Debian packages the build needs and configure their build, later calls
# only build. Set-up runs again when scripts/setup-deps changes (or with `make deps`), a build's
# configuration when CMakePresets.json changes; CMake itself reconfigures a build whose
# CMakeLists.txt changed.
.PHONY: deps run test test-dev test-tsan release bench fuzz fuzz-smoke lint format clean \
	package install

JOBS ?= $(shell nproc)

# The packages, once; build/ holds the mark that they are there.
build/.deps: scripts/setup-deps
	scripts/setup-deps
	@mkdir -p build && touch $@

deps:
	scripts/setup-deps
	@mkdir -p build && touch build/.deps

# A build directory per preset (CMakePresets.json): dev, release, tsan, fuzz, lint.
build/%/build.ninja: build/.deps CMakePresets.json
	cmake --preset $*
	@touch $@

release: build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target tarvex

# Starts the service on :8080 with the in-memory store; ARGS are more options, e.g.
# `make run ARGS='-listen 127.0.0.1:9090 -metrics 127.0.0.1:9464'`.
run: release
	./build/release/tarvex $(ARGS)

# Starts a throwaway PostgreSQL cluster in build/run-postgres and the service on :8080 against
# it, in the foreground; Ctrl-C stops both. ARGS as for `make run`. The rates stay until
# `make clean`; FRESH=1 starts from an empty cluster.
.PHONY: run-postgres
run-postgres: release
	$(if $(filter 1,$(FRESH)),rm -rf build/run-postgres)
	scripts/run-postgres build/release/tarvex $(ARGS)

# Every test under the dev preset, the service's release build (not a unity build, so every
# source is compiled on its own and a missing include shows), the lint, then the concurrency
# tests under ThreadSanitizer.
test: test-dev release lint test-tsan

test-dev: build/dev/build.ninja
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

test-tsan: build/tsan/build.ninja
	cmake --build --preset tsan -j $(JOBS) --target tarvex $$(ninja -C build/tsan -t targets all | grep -o '^[a-z0-9_]*_concurrency_tests' | grep -v '^cmake_' | sort -u)
	ctest --preset tsan

# clang-tidy-19 with the checks of .clang-tidy over every source of the service, its tests and
# the benchmarks, JOBS at a time; the man page through mandoc's lint. Any finding fails.
# The lint build is a unity build (CMakePresets.json): clang-tidy reads each batch of sources
# (build/lint/CMakeFiles/*/Unity/unity_*_cxx.cxx) as one unit, so Boost's and GoogleTest's
# headers are parsed and matched once per batch instead of once per file, and every source
# is still read, its findings reported against its own lines. Boost's own sources
# (platform/runtime/asio_src.cpp, platform/http/beast_src.cpp) are not ours to lint. The log of the run is
# build/lint/tidy.log; a failing run shows it without its progress lines.
TIDY_FILES = '^$(CURDIR)/((service|bench)/.*(?<!asio_src)(?<!beast_src)\.cpp|build/lint/CMakeFiles/[^/]*/Unity/unity_[0-9]*_cxx\.cxx)$$'
lint: build/lint/build.ninja
	ninja -C build/lint build.ninja  # regenerate the batches when a source came or went
	run-clang-tidy-19 -p build/lint -j $(JOBS) -quiet -warnings-as-errors='*' \
	  -header-filter='^$(CURDIR)/(service|bench)/' $(TIDY_FILES) >build/lint/tidy.log 2>&1 || \
	  { grep -v '^\[ *[0-9]*/[0-9]*\]' build/lint/tidy.log; exit 1; }
	@echo "clang-tidy: $$(grep -c '^\[ *[0-9]*/[0-9]*\]' build/lint/tidy.log) units clean"
	$(FORMAT_FILES) | xargs clang-format-19 --dry-run -Werror
	@echo "clang-format: $$($(FORMAT_FILES) | wc -l) files formatted"
	mandoc -T lint -W style docs/tarvex.1

# The Debian package, built with Debian's hardening flags in a build of its own and stamped with
# the time of the last commit, so that two packages of one commit are the same bytes:
# build/package/tarvex_<version>-<revision>_<arch>.deb. MAINTAINER='Name <address>' sets its
# Maintainer field and its changelog's signature, and stays set for later packages.
DPKG_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
build/package/build.ninja: build/.deps CMakePresets.json
	cmake --preset package \
	  -DCMAKE_CXX_FLAGS="$$($(DPKG_FLAGS) CPPFLAGS) $$($(DPKG_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DPKG_FLAGS) LDFLAGS)"
	@touch $@

package: build/package/build.ninja
	$(if $(MAINTAINER),cmake build/package -DTARVEX_MAINTAINER="$(MAINTAINER)")
	cmake --build --preset package -j $(JOBS)
	cd build/package && SOURCE_DATE_EPOCH=$$(git log -1 --format=%ct) cpack -G DEB

# Installs the release build under $(DESTDIR)$(PREFIX): binary, man page, systemd unit, API
# description. It builds nothing and writes nothing into build/, so `make release` first (as
# yourself), then `sudo make install`.
PREFIX ?= /usr/local
install:
	DESTDIR="$(DESTDIR)" cmake -DTARVEX_SOURCE_DIR="$(CURDIR)" \
	  -DTARVEX_BINARY="$(CURDIR)/build/release/tarvex" -DCMAKE_INSTALL_PREFIX="$(PREFIX)" \
	  -P packaging/install.cmake

# Load benchmark against nginx serving the same bytes, then the PostgreSQL backend against
# pgbench on one throwaway database (bench/run); not part of `make test`. Installs nginx, wrk
# and gnuplot first if they are missing (scripts/setup-deps --bench), without starting nginx's
# own service. BENCH_ONLY=NAMES runs
# some of the scenarios (bench/run --only), e.g. BENCH_ONLY=pg the PostgreSQL section alone.
bench: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)
	bench/run $(if $(BENCH_ONLY),--only $(BENCH_ONLY))

# The fuzz targets (fuzz/), built by clang-19 with libFuzzer, ASan and UBSan in build/fuzz.
# `make fuzz` runs each target for FUZZ_SECONDS, `make fuzz-smoke` for 10 s; both print each
# target's executions, coverage features and corpus. Not part of `make test`.
FUZZ_SECONDS ?= 60

fuzz: build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	fuzz/run build/fuzz $(FUZZ_SECONDS)

fuzz-smoke: build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	fuzz/run build/fuzz 10

# The sources that .clang-format governs; `make lint` checks them, `make format` rewrites them,
# both with clang-format-19 (scripts/setup-deps), whatever other clang-format is on PATH.
FORMAT_FILES = git ls-files 'service/*.h' 'service/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp'

format:
	$(FORMAT_FILES) | xargs clang-format-19 -i

clean:
	rm -rf build

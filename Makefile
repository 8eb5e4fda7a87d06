# The README's commands. `make run` and `make test` do all the set-up themselves.
.PHONY: deps run test test-dev test-tsan build release bench fuzz fuzz-smoke format clean package install

JOBS ?= $(shell nproc)

deps:
	@scripts/setup-deps

build/dev/build.ninja: deps CMakeLists.txt CMakePresets.json
	cmake --preset dev

build/release/build.ninja: deps CMakeLists.txt CMakePresets.json
	cmake --preset release

build/tsan/build.ninja: deps CMakeLists.txt CMakePresets.json
	cmake --preset tsan

release: build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target tarvex

# Starts the service on :8080 with the in-memory store.
run: release
	./build/release/tarvex

# Starts a throwaway PostgreSQL cluster in build/run-postgres and the service on :8080 against
# it, in the foreground; Ctrl-C stops both. The rates stay until `make clean`.
.PHONY: run-postgres
run-postgres: release
	scripts/run-postgres build/release/tarvex

test: test-dev test-tsan

test-dev: build/dev/build.ninja
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

# The concurrency tests once more, under ThreadSanitizer.
test-tsan: build/tsan/build.ninja
	cmake --build --preset tsan -j $(JOBS) --target tarvex $$(ninja -C build/tsan -t targets all | grep -o '^[a-z0-9_]*_concurrency_tests' | grep -v '^cmake_' | sort -u)
	ctest --preset tsan

# The Debian package of the release build: build/release/tarvex_<version>_<arch>.deb
# (binary in /usr/bin, tarvex(1), the systemd unit tarvex.service, the API description).
package: release
	cd build/release && cpack -G DEB

# Installs the release build under $(DESTDIR)$(PREFIX): binary, man page, systemd unit.
PREFIX ?= /usr/local
install: release
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# Load benchmark against nginx serving the same bytes (bench/run); not part of `make test`.
bench: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)
	bench/run

# The fuzz targets (fuzz/): a build of their own, with coverage hooks in the service libraries,
# ASan and UBSan. `make fuzz` runs each target for FUZZ_SECONDS, `make fuzz-smoke` for 10 s;
# both print each target's executions, coverage features and corpus. Not part of `make test`.
FUZZ_SECONDS ?= 60

build/fuzz/build.ninja: deps CMakeLists.txt fuzz/CMakeLists.txt
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTARVEX_BUILD_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF \
	  -DTARVEX_SANITIZE=address,undefined

fuzz: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	fuzz/run build/fuzz $(FUZZ_SECONDS)

fuzz-smoke: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	fuzz/run build/fuzz 10

format:
	find service bench fuzz -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

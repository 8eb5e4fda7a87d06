# The README's commands. `make run` and `make test` do all the set-up themselves.
.PHONY: deps run test test-dev test-tsan build release bench fuzz format clean package install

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

test: test-dev test-tsan

test-dev: build/dev/build.ninja
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

# The concurrency tests once more, under ThreadSanitizer.
test-tsan: build/tsan/build.ninja
	cmake --build --preset tsan -j $(JOBS) --target tarvex $$(ninja -C build/tsan -t targets all | grep -o '^[a-z_]*_concurrency_tests' | sort -u)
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

format:
	find service bench fuzz -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

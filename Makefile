# The two commands of the README: `make demo` and `make check`. Both install what they need.
FUZZ_SECONDS ?= 60

.PHONY: all deps build demo check check-dev check-asan check-format fuzz format clean

all: build

deps:
	@tools/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target lodemark
	demo/run

check: deps check-format check-dev check-asan fuzz check-package cross-arm64 cross-armhf \
  check-rpm

check-dev:
	cmake --preset dev >/dev/null
	cmake --build --preset dev
	ctest --preset dev -j2

check-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan -j2

check-format:
	tools/check-format

fuzz:
	@if [ -d fuzz ]; then \
	  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz && \
	  fuzz/run build/fuzz $(FUZZ_SECONDS); \
	fi

format:
	git ls-files -co --exclude-standard -- '*.cc' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build

# The whole-pass benchmark against exiftool, exiv2, find and the I/O limit, photos and videos;
# writes bench/RESULTS.md. Then the raw-photo codec's own (bench/dng), which writes
# bench/RESULTS-dng.md. Generated data is kept in ${TMPDIR:-/tmp}/lodemark-bench between runs.
# The space figure on a file system that shares blocks needs root (an XFS loop mount).
.PHONY: bench bench-dng
bench:
	@tools/install-deps hyperfine strace time xfsprogs
	bench/run
	bench/dng

bench-dng:
	@tools/install-deps
	bench/dng

# Save-to-GPS latency on a real systemd user manager: the timer alone against the path unit
# (needs root for the manager's mount namespace; about ten minutes).
.PHONY: bench-watch
bench-watch: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target lodemark
	bench/save-to-gps build/release/src/app/lodemark

# Installing and shipping: `make install` (PREFIX, DESTDIR), `make package` (the .deb in
# build/package), and the checks that `make check` runs: the Debian package, the RPM package
# built from the recipe in rpm/ (as the Sailfish SDK builds it), and the arm64 and armhf cross
# builds.
PREFIX ?= /usr/local
.PHONY: install package check-package check-rpm cross-arm64 cross-armhf

install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

package: deps
	cmake --preset release -B build/package -DLODEMARK_TESTS=OFF >/dev/null
	cmake --build build/package --target package

check-package: deps
	tools/check-package build/package

check-rpm: deps
	tools/check-rpm

cross-arm64: deps
	tools/cross-arm64 build/arm64

cross-armhf: deps
	tools/cross-armhf build/armhf

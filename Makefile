# The two commands of the README, and the targets around them.
#   make demo   set up, build, and run the main job on a simulated player
#   make test   set up, build, and pass every test
#   make soak   the long soak: a million random steps with power cuts (VELK_SOAK_STEPS,
#               VELK_SOAK_SEED to change them)
#   make install  install the build under PREFIX (/usr/local), below DESTDIR if set
#   make deb      build the Debian package, build-deb/velk_VERSION_ARCH.deb
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps deps-all build demo install deb test test-format test-tidy test-unit test-clang test-sanitize test-windows test-fuzz bench fuzz soak clean

all: build

deps:
	@scripts/install-deps.sh base

deps-all:
	@scripts/install-deps.sh all

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	scripts/demo.sh build/bin/velk

PREFIX ?= /usr/local
DESTDIR ?=

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# A release build of its own, laid out for /usr, packed by CPack's DEB generator.
deb: deps
	cmake --preset deb >/dev/null
	cmake --build --preset deb -j $(JOBS)
	cd build-deb && cpack -G DEB

# The layout check: every tracked C++ file as clang-format 14 lays it out
# (scripts/format.sh mends a tree that fails it).
test-format: deps
	scripts/check-format.sh

# clang-tidy 14 with the repository's .clang-tidy over the production sources of the clang
# preset; any finding fails.
test-tidy: deps
	JOBS=$(JOBS) scripts/check-tidy.sh

test-unit: build
	ctest --preset default -j $(JOBS)

test-clang: deps
	cmake --preset clang >/dev/null
	cmake --build --preset clang -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The sanitizer build is a clang build with warnings as errors, so it also stands for the
# clang build (test-clang builds it alone).
test: deps-all
	$(MAKE) test-format
	$(MAKE) test-tidy
	$(MAKE) test-unit
	$(MAKE) test-sanitize
	$(MAKE) test-windows
	$(MAKE) test-fuzz

# The DLL and the Windows platform layer, cross-built for 32 and 64 bits and tested under Wine.
test-windows: deps-all
	JOBS=$(JOBS) tests/win32/run.sh

# The fuzzers: make test replays every kept input and fuzzes each harness a minute;
# make fuzz runs them longer (FUZZ_SECONDS each), and with FUZZ_JOBS (a count, or
# "media=6 repair=6 tokens=2") all at once with that many workers each.
FUZZ_TEST_SECONDS ?= 60
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?=

test-fuzz: deps-all
	fuzz/run.sh $(FUZZ_TEST_SECONDS)

fuzz: deps-all
	FUZZ_JOBS="$(FUZZ_JOBS)" fuzz/run.sh $(FUZZ_SECONDS)

soak: build
	VELK_SOAK_STEPS=$${VELK_SOAK_STEPS:-1000000} build/tests/test_powercut --gtest_filter='Soak.*'

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	build-bench/bench/velk_bench

clean:
	rm -rf build build-clang build-sanitize build-bench build-fuzz build-win32 build-win64 build-deb

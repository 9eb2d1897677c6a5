# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Thin wrapper over CMake: make, make test, make install, make deb, make demo, make bench.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Each target installs only the tiers of Debian packages it needs (see
# scripts/install-deps and the README's Building section).
DEPS = ./scripts/install-deps
# CMake's progress lines stay quiet; its errors are shown, a missing
# dependency with the command that installs it.
CONFIGURE = cmake --log-level=NOTICE
# The fuzz targets: a clang build of their own. `make fuzz` runs each for
# FUZZ_SECONDS; `make test-fuzz` replays each corpus and runs each target for
# FUZZ_SMOKE_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: all build deps test test-unit test-asan test-e2e test-faults test-fuzz fuzz fuzz-build install uninstall deb demo bench clean

all: build

build:
	@command -v cmake >/dev/null || \
	  { echo "cmake not found: run sudo apt-get install cmake (or sudo $(DEPS) build)" >&2; exit 1; }
	$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

# What "make test" needs, which is also all that the other targets need but
# the benchmarks.
deps:
	$(DEPS) build test fuzz package

# Everything: dependencies, the build, unit, in-process and end-to-end tests,
# the fault runs, then the unit and in-process tests again under ASan/UBSan.
test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e --no-tests=error
	cd $(BUILD) && ctest --output-on-failure -L e2e -LE faults
	$(MAKE) test-faults
	$(MAKE) test-asan
	$(MAKE) test-fuzz

# A run that finds no test fails: the tests are built only when GoogleTest is there.
test-unit: build
	@cd $(BUILD) && ctest -N -LE e2e | grep -q '^Total Tests: [1-9]' || \
	  { echo "make test-unit: no unit test was built in $(BUILD): without GoogleTest there is none" \
	    "(run sudo apt-get install libgtest-dev libgmock-dev, or sudo $(DEPS) build test)" >&2; exit 1; }
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e --no-tests=error

test-asan:
	$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGRAVLOK_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -LE e2e --no-tests=error

test-e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e -LE faults

# As root, about three minutes: gravlok killed during blocks and restarted, its
# state directory full, and read-only.
test-faults: build
	cd $(BUILD) && ctest --output-on-failure -L faults

fuzz-build:
	$(DEPS) build fuzz
	$(CONFIGURE) -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGRAVLOK_FUZZ=ON -DGRAVLOK_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	./scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	./scripts/fuzz --replay $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# Installs into DESTDIR (default: the real system). The administrator's
# configuration is never overwritten.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

uninstall:
	DESTDIR=$(DESTDIR) ./scripts/uninstall

# The Debian package $(BUILD)/deb/gravlok_VERSION_ARCH.deb, holding what
# "make install" installs, and lintian's findings on it, down to the
# pedantic ones (those not answered in packaging/debian).
deb:
	$(DEPS) build package
	@package=$$(./scripts/build-deb $(BUILD)/deb) && echo "$$package" && \
	  lintian --pedantic --display-info "$$package"

# As root: the system working end to end in throwaway namespaces. The demo
# installs what it needs and builds first, without the tests, in build-demo/
# (the build's output goes to build-demo/demo.log).
demo:
	./scripts/demo

# As root: the performance table.
bench:
	$(DEPS) build bench
	./scripts/bench

clean:
	rm -rf $(BUILD) build-asan build-bench build-demo $(FUZZ_BUILD)

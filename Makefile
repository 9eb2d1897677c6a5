# Thin wrapper over CMake: make, make test, make install, make deb, make demo, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)
# The fuzz targets: a clang build of their own. `make fuzz` runs each for
# FUZZ_SECONDS; `make test-fuzz` replays each corpus and runs each target for
# FUZZ_SMOKE_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: all build deps test test-unit test-asan test-e2e test-faults test-fuzz fuzz fuzz-build install uninstall deb demo bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps:
	./scripts/install-deps

# Everything: dependencies, the build, unit, in-process and end-to-end tests,
# the fault runs, then the unit and in-process tests again under ASan/UBSan.
test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e
	cd $(BUILD) && ctest --output-on-failure -L e2e -LE faults
	$(MAKE) test-faults
	$(MAKE) test-asan
	$(MAKE) test-fuzz

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGRAVLOK_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -LE e2e

test-e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e -LE faults

# As root, about three minutes: gravlok killed during blocks and restarted, its
# state directory full, and read-only.
test-faults: build
	cd $(BUILD) && ctest --output-on-failure -L faults

fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGRAVLOK_FUZZ=ON -DGRAVLOK_TESTS=OFF >/dev/null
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
# "make install" installs.
deb: deps
	./scripts/build-deb $(BUILD)/deb

# As root: the system working end to end in throwaway namespaces. The demo
# installs what it needs and builds first, into a log file it names.
demo:
	./scripts/demo

# As root: the performance table.
bench: deps
	./scripts/bench

clean:
	rm -rf $(BUILD) build-asan build-bench $(FUZZ_BUILD)

# Thin wrapper over CMake: make, make test, make install, make demo, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build deps test test-unit test-asan test-e2e test-faults install uninstall demo bench clean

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

# Installs into DESTDIR (default: the real system). The administrator's
# configuration is never overwritten.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

uninstall:
	DESTDIR=$(DESTDIR) ./scripts/uninstall

# As root: the system working end to end in throwaway namespaces.
demo: deps build
	./scripts/demo

# As root: the performance table.
bench: deps
	./scripts/bench

clean:
	rm -rf $(BUILD) build-asan build-bench

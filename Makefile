# Set-up, build and test entry points. `make test` is what CI runs.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release

.PHONY: setup test build-test release run bench load fuzz clean

# Each target installs only the package groups it needs (scripts/setup).
setup:
	scripts/setup

build-test:
	scripts/setup build test
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DE_TARVO_SANITIZE=ON -DE_TARVO_TEST_HOOKS=ON -DE_TARVO_BUILD_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

release:
	scripts/setup build
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	QPA_MOCK=$${QPA_MOCK-1} $(RELEASE_DIR)/app/e-tarvo --driver-only

BENCH_DIR ?= build/bench
bench:
	scripts/setup build test bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DE_TARVO_TEST_HOOKS=ON -DE_TARVO_BUILD_TESTS=ON -DE_TARVO_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target benchmarks e-tarvo

# Resident memory and descriptors of the driver under sustained use (minutes);
# LOAD_ARGS passes options, e.g. LOAD_ARGS="--health 20000 --bills 1000".
load:
	scripts/setup build test bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DE_TARVO_TEST_HOOKS=ON -DE_TARVO_BUILD_TESTS=ON -DE_TARVO_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target load_driver e-tarvo
	$(BENCH_DIR)/bench/load_driver $(LOAD_ARGS)

# libFuzzer targets (clang-16): FUZZ_TIME seconds each, see fuzz/run.sh.
FUZZ_TIME ?= 60
fuzz:
	scripts/setup build fuzz
	FUZZ_TIME=$(FUZZ_TIME) JOBS=$(JOBS) fuzz/run.sh

clean:
	rm -rf build

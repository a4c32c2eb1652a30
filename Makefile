# kestrum: `make run` serves the examples, `make test` runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= 2
FUZZ_SECONDS ?= 60
CMAKE_ARGS ?=

.PHONY: all deps build run test test-unit test-asan test-tsan fuzz bench bench-micro clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUM_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/kestrum -hooks examples/hooks.yaml -ip 0.0.0.0 -port 9000 -verbose

# Every test of the release build (unit and end-to-end), then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300
	$(MAKE) test-asan

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -E 'E2E'

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target kestrum_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -E 'E2E' --timeout 300

# The end-to-end tests against a ThreadSanitizer build of the server (and of
# the test binary). A race in the server stops it with a report written under
# $(TSAN_BUILD)/tsan-reports; any report there fails the target.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TSAN=ON -DKESTRUM_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target kestrum kestrum_tests
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$(CURDIR)/$(TSAN_BUILD)/tsan-reports/report" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) -R 'E2E' --timeout 600
	@if ls $(TSAN_BUILD)/tsan-reports/report* >/dev/null 2>&1; then \
	  cat $(TSAN_BUILD)/tsan-reports/report*; echo "test-tsan: ThreadSanitizer reports above" >&2; exit 1; fi

# Every fuzz target for FUZZ_SECONDS (default 60) under ASan and UBSan, built
# with clang in build-fuzz; not part of `make test`.
fuzz:
	scripts/install-deps --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

bench:
	scripts/install-deps --bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS) --target kestrum
	bench/load.sh

# Google Benchmark micro-benchmarks of payload decoding, multipart parsing,
# rules, expressions and templates (bench/*_bench.cc), release build.
BENCH_BUILD ?= build-bench
bench-micro: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=ON -DKESTRUM_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target kestrum_bench
	./$(BENCH_BUILD)/kestrum_bench --benchmark_min_time=0.5

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) build-fuzz

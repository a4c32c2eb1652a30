# kestrum: `make run` serves the examples, `make test` runs every test,
# `make install` installs (PREFIX, DESTDIR), `make deb` builds a Debian package.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= 2
FUZZ_SECONDS ?= 60
CMAKE_ARGS ?=

.PHONY: all deps build run install deb test test-unit test-asan test-tsan fuzz bench bench-micro clean

# `make run ADDR=127.0.0.1 PORT=8080 HOOKS=my-hooks.yaml`
ADDR  ?= 0.0.0.0
PORT  ?= 9000
HOOKS ?= examples/hooks.yaml

# Installation layout. systemd reads units from /usr/local/lib/systemd/system
# too; the example hooks file goes to /etc/kestrum whatever PREFIX is, as
# the unit's ExecStart= names it there.
PREFIX     ?= /usr/local
DESTDIR    ?=
BINDIR     ?= $(PREFIX)/bin
MANDIR     ?= $(PREFIX)/share/man
DOCDIR     ?= $(PREFIX)/share/doc/kestrum
UNITDIR    ?= $(PREFIX)/lib/systemd/system
SYSCONFDIR ?= /etc
INSTALL    ?= install

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUM_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/kestrum -hooks $(HOOKS) -ip $(ADDR) -port $(PORT) -verbose

# Installs what `build` made; it does not build, so that `sudo make install`
# after `make` leaves no root-owned files in the build folder. An existing
# $(SYSCONFDIR)/kestrum/hooks.yaml is kept.
install:
	@test -x $(BUILD)/kestrum || { echo "install: run make first" >&2; exit 1; }
	$(INSTALL) -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)/man1 \
	  $(DESTDIR)$(UNITDIR) $(DESTDIR)$(SYSCONFDIR)/kestrum $(DESTDIR)$(DOCDIR)
	$(INSTALL) -m 0755 $(BUILD)/kestrum $(DESTDIR)$(BINDIR)/kestrum
	$(INSTALL) -m 0644 docs/kestrum.1 $(DESTDIR)$(MANDIR)/man1/kestrum.1
	sed -e 's|/usr/bin/kestrum|$(BINDIR)/kestrum|' \
	  -e 's|/usr/share/doc/kestrum|$(DOCDIR)|' contrib/systemd/kestrum.service \
	  >$(DESTDIR)$(UNITDIR)/kestrum.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/kestrum.service
	$(INSTALL) -m 0644 contrib/systemd/kestrum.socket $(DESTDIR)$(UNITDIR)/
	$(INSTALL) -m 0644 README.md docs/hooks.schema.json $(DESTDIR)$(DOCDIR)/
	@if [ -e $(DESTDIR)$(SYSCONFDIR)/kestrum/hooks.yaml ]; then \
	  echo "install: keeping $(DESTDIR)$(SYSCONFDIR)/kestrum/hooks.yaml"; \
	else \
	  echo "$(INSTALL) -m 0644 contrib/hooks.yaml $(DESTDIR)$(SYSCONFDIR)/kestrum/hooks.yaml"; \
	  $(INSTALL) -m 0644 contrib/hooks.yaml $(DESTDIR)$(SYSCONFDIR)/kestrum/hooks.yaml; \
	fi

# A binary Debian package from debian/, written to $(BUILD)/deb/.
deb: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUM_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target kestrum
	scripts/build-deb $(BUILD)/deb $(BUILD)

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

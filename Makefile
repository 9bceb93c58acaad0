# make run   installs what is missing, builds the daemon (with the web portal
#            compiled in; no tests, no benchmarks), and starts it on its
#            defaults (SQLite in ~/.vigilnest, 127.0.0.1:8391) with the web
#            portal at http://127.0.0.1:8391/.
# make test  installs what is missing, builds, starts a throwaway PostgreSQL
#            server and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan

.PHONY: all setup web build build-tests run test test-ctest test-ctest-with-builds late-builds build-tsan \
  tsan-binaries test-tsan build-asan asan-binaries test-asan bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DVN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The portal bundle alone (npm's type check and vite), which build also does.
web: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target portal_bundle

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target all benches

# What the tests need: everything but the benchmarks.
build-tests: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# make run serves the portal where the daemon listens (--listen in ARGS,
# else VIGILNEST_LISTEN, else 127.0.0.1:8391; an address of every interface
# is reached on loopback), as an http origin with the development cookies,
# unless ARGS names its own origin or cookie switch.
RUN_LISTEN = $(shell scripts/listen-address $(ARGS))
RUN_PORTAL = $(if $(findstring portal-origin,$(ARGS)),,--portal-origin http://$(RUN_LISTEN)) \
  $(if $(or $(findstring portal-origin,$(ARGS)),$(findstring dev-insecure-cookies,$(ARGS))),,--dev-insecure-cookies)

# The daemon's target alone: it embeds the portal bundle, so that is built
# too, and nothing else is.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vigilnest
	$(BUILD)/src/cmd/vigilnest/vigilnest $(strip $(RUN_PORTAL)) $(ARGS)

# Each stage of make test is a target of its own, so scripts/ci-stages can
# time them one by one.
test: build-tests
	$(MAKE) test-ctest-with-builds
	$(MAKE) test-tsan
	$(MAKE) test-asan

# Most test cases wait (on PostgreSQL, on a daemon starting, on a condition)
# far longer than they compute: pinned to two cores, 156 cases of the
# manager and the OAuth store ran 2.9 times as fast with six at once as with
# two, on the same CPU time. The browser flows each count as two (see
# tests/browser), so fewer of them share the cores at once.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))

test-ctest:
	scripts/with-postgres ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS) --timeout 600

# The builds only later stages need (both sanitizer builds, then the
# benchmarks where LATE_BENCHES says so) compile beside ctest at the lowest
# CPU priority, taking only the CPU the tests leave idle, which is most of
# it during the last browser flows on a machine of many cores. On two cores
# little is left: counting the PostgreSQL server's own CPU, the tests keep
# both busy. Their output goes to LATE_LOG, shown when one of them fails.
LATE_LOG = $(BUILD)/late-builds.log
test-ctest-with-builds:
	@rm -f $(LATE_LOG).ok; \
	( nice -n 19 $(MAKE) --no-print-directory late-builds > $(LATE_LOG) 2>&1 && touch $(LATE_LOG).ok ) & \
	$(MAKE) test-ctest; status=$$?; \
	wait; \
	if [ ! -f $(LATE_LOG).ok ]; then \
	  tail -n 100 $(LATE_LOG); echo "make: a sanitizer or benchmark build failed (log: $(LATE_LOG))" >&2; exit 1; \
	fi; \
	exit $$status

# On more than two cores the benchmarks compile here too, so a change that
# breaks one fails make test; on two cores, where they would add minutes to
# a run the tests already keep busy, `make build` (and so `make bench`)
# compiles them.
LATE_BENCHES ?= $(shell [ $(JOBS) -gt 2 ] && echo yes)
late-builds: $(TSAN_BUILD)/build.ninja $(ASAN_BUILD)/build.ninja
	$(MAKE) --no-print-directory tsan-binaries
	$(MAKE) --no-print-directory asan-binaries
	$(if $(LATE_BENCHES),cmake --build $(BUILD) -j $(JOBS) --target benches)

# The sanitizer stages run each test binary as shards in parallel processes
# (scripts/gtest-shards): like the cases under ctest they mostly wait. Each
# shard is a sanitized process with its own daemons, hence the cap.
SAN_SHARDS ?= $(shell n=$$(( $(JOBS) * 2 )); echo $$(( n > 8 ? 8 : n )))

# The concurrency tests again under ThreadSanitizer: the tenant-store
# manager and the OAuth store's concurrent rotations and redemptions (both
# engines), the drain scheduler, the shutdown's ordering of loops, drain
# passes, the HTTP front and the stores (both engines), the front's
# requests that wait without a thread, the group commit of a tenant's
# ingest requests, and the waits for a store's connection and its readers
# (both engines). The
# TSan binaries hold only the test files of these cases; same-tests checks
# that they hold every case the filters pick from the main build.
TSAN_CONTROL := '*Manager*:*OAuth*'
TSAN_DAEMON := '*ShutdownTest*:*DrainsTest*'
TSAN_HTTP := 'Suspend*'
TSAN_STORE := 'IngestWriter.*:*IngestGroupTest.*'
TSAN_STORE_LOGS := '*LogSearchTest.AWriteCommits*:*LogSearchTest.ASearchRuns*'
TSAN_DIALECT := 'DatabaseTest.WaitFor*:DatabaseTest.LongReads*:DatabaseTest.Contended*:*DialectEngineTest.Read*'
# The sanitizer builds embed the main build's portal bundle.
SAN_PORTAL := -DVN_PORTAL_FROM=$(CURDIR)/$(BUILD)/src/portal
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVN_WERROR=ON -DVN_TSAN=ON -DVN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SAN_PORTAL)

build-tsan: setup web $(TSAN_BUILD)/build.ninja
	$(MAKE) --no-print-directory tsan-binaries

tsan-binaries:
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target control_tsan_test drain_test daemon_tsan_test http_tsan_test \
	  store_tsan_test dialect_tsan_test

test-tsan: build-tsan
	scripts/same-tests $(BUILD)/src/control/control_test $(TSAN_BUILD)/src/control/control_tsan_test $(TSAN_CONTROL)
	scripts/same-tests $(BUILD)/src/daemon/daemon_test $(TSAN_BUILD)/src/daemon/daemon_tsan_test $(TSAN_DAEMON)
	TSAN_OPTIONS=halt_on_error=1 scripts/with-postgres scripts/gtest-shards $(SAN_SHARDS) \
	  $(TSAN_BUILD)/src/control/control_tsan_test --gtest_filter=$(TSAN_CONTROL)
	TSAN_OPTIONS=halt_on_error=1 scripts/gtest-shards $(SAN_SHARDS) $(TSAN_BUILD)/src/drain/drain_test
	TSAN_OPTIONS=halt_on_error=1 scripts/with-postgres scripts/gtest-shards $(SAN_SHARDS) \
	  $(TSAN_BUILD)/src/daemon/daemon_tsan_test --gtest_filter=$(TSAN_DAEMON)
	scripts/same-tests $(BUILD)/src/store/store_test $(TSAN_BUILD)/src/store/store_tsan_test $(TSAN_STORE)
	scripts/same-tests $(BUILD)/src/store/store_logs_test $(TSAN_BUILD)/src/store/store_tsan_test $(TSAN_STORE_LOGS)
	TSAN_OPTIONS=halt_on_error=1 scripts/with-postgres scripts/gtest-shards $(SAN_SHARDS) \
	  $(TSAN_BUILD)/src/store/store_tsan_test --gtest_filter=$(TSAN_STORE):$(TSAN_STORE_LOGS)
	scripts/same-tests $(BUILD)/src/dialect/dialect_test $(TSAN_BUILD)/src/dialect/dialect_tsan_test $(TSAN_DIALECT)
	TSAN_OPTIONS=halt_on_error=1 scripts/with-postgres scripts/gtest-shards $(SAN_SHARDS) \
	  $(TSAN_BUILD)/src/dialect/dialect_tsan_test --gtest_filter=$(TSAN_DIALECT)
	scripts/same-tests $(BUILD)/src/http/http_test $(TSAN_BUILD)/src/http/http_tsan_test $(TSAN_HTTP)
	TSAN_OPTIONS=halt_on_error=1 scripts/gtest-shards $(SAN_SHARDS) $(TSAN_BUILD)/src/http/http_tsan_test \
	  --gtest_filter=$(TSAN_HTTP)

# The daemon's start, background work and shutdown under AddressSanitizer:
# the end-to-end tests of the loops and of shutting down while requests,
# parked polls and drain passes are in progress, and the silence tests,
# whose daemons serve, tick and shut down on PostgreSQL as on SQLite (an
# exit racing a worker thread's libpq and OpenSSL cleanup once crashed
# there), on a daemon built with it. The ASan test binary holds only their
# test files (checked as above).
ASAN_E2E := 'Lifecycle.*:Served.*:Engines/Silence.*'
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVN_WERROR=ON -DVN_ASAN=ON -DVN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SAN_PORTAL)

build-asan: setup web $(ASAN_BUILD)/build.ninja
	$(MAKE) --no-print-directory asan-binaries

asan-binaries:
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target e2e_asan_test

test-asan: build-asan
	scripts/same-tests $(BUILD)/tests/e2e/e2e_test $(ASAN_BUILD)/tests/e2e/e2e_asan_test $(ASAN_E2E)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 scripts/with-postgres scripts/gtest-shards $(SAN_SHARDS) \
	  $(ASAN_BUILD)/tests/e2e/e2e_asan_test --gtest_filter=$(ASAN_E2E)

bench: build
	scripts/bench

clean:
	rm -rf $(BUILD)

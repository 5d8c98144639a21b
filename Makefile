# Farlin Remote: build, test and run.
#   make test   installs what is missing, builds, runs every test
#   make run    installs what is missing, builds, starts the program
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# clang, not GCC 12: see the top of CMakeLists.txt. Named here so that a
# build folder configured with another compiler switches over.
COMPILERS  := -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
# A build folder configured with another compiler starts from a fresh cache.
fresh_cache = if [ -f $(1)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' $(1)/CMakeCache.txt; \
  then rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; fi

.PHONY: all setup configure build build-program test test-native test-node run start sanitize tsan fuzz bench clean

all: build

setup:
	@./scripts/setup

configure: setup
	@$(call fresh_cache,$(BUILD))
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(COMPILERS) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# What make run starts: the program (its pages are built into it), not the
# tests and benchmarks beside it.
build-program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target farlin-remote

test: build test-native test-node

test-native:
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every node test file, the browser ones too, several files at a time: each
# file starts its own Chromium, servers and programs on ports the OS picks
# (and a display Xvfb picks), so files never meet. No file gets a second run:
# a test that fails at random is a bug.
# A test's own limit grows with the tests' waits (TQV_WAIT_SCALE, a whole
# number; make sanitize sets it).
NODE_TEST = node --test --test-concurrency=$(JOBS) --test-timeout=$(shell expr 300000 \* $(or $(TQV_WAIT_SCALE),1) 2>/dev/null || echo 300000)
# TQV_TESTS_STRICT: the build made every program and page the tests use, so
# a missing one fails its file instead of skipping it.
test-node:
	@TQV_TESTS_STRICT=1 BUILD_DIR=$(abspath $(BUILD)) $(NODE_TEST) \
	  $$(find tests ui -name '*.test.mjs' -not -path '*/node_modules/*' 2>/dev/null | sort)

run: build-program
	@$(MAKE) --no-print-directory start

# The built program as it runs when installed (the user's folders, background
# start on). A development build (one without a release key) with no
# TQV_SIGNAL_URL runs against a signalling server of its own on 127.0.0.1,
# stopped when the program ends.
# The web engine cannot run its sandbox as root: there the run passes the
# engine's no-sandbox switch and says so (the program itself refuses to
# start as root without it).
start:
	@if [ ! -x $(BUILD)/src/farlin-remote ]; then echo "the desktop application is not part of this build yet"; exit 1; fi
	@if [ "$$(id -u)" = 0 ]; then case " $$QTWEBENGINE_CHROMIUM_FLAGS " in *" --no-sandbox "*) ;; *) \
	  echo "make start: running as root, so the web engine runs without its sandbox (--no-sandbox); run make as an ordinary user to keep it"; \
	  export QTWEBENGINE_CHROMIUM_FLAGS="$${QTWEBENGINE_CHROMIUM_FLAGS:+$$QTWEBENGINE_CHROMIUM_FLAGS }--no-sandbox";; esac; fi; \
	if [ -z "$$TQV_SIGNAL_URL" ] && grep -q '^TQV_UPDATE_PUBKEY:STRING=$$' $(BUILD)/CMakeCache.txt; then \
	  exec ./scripts/dev-signal-server -- $(abspath $(BUILD))/src/farlin-remote; \
	else exec $(BUILD)/src/farlin-remote; fi

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# browser tests included (their host programs come from build-asan).
# LeakSanitizer is told of one allocation that is not ours (tests/support/lsan.supp).
# The symbolizer is named, not found on PATH: Debian's llvm-symbolizer link
# may point at an LLVM that is not installed, and an unsymbolized stack
# matches no suppression.
# The tests' waits for an event run longer by TQV_WAIT_SCALE: the
# instrumented Debug build is several times slower.
SYMBOLIZER := /usr/lib/llvm-16/bin/llvm-symbolizer
sanitize: export ASAN_OPTIONS := fast_unwind_on_malloc=0:external_symbolizer_path=$(SYMBOLIZER)
sanitize: export LSAN_OPTIONS := suppressions=$(abspath tests/support/lsan.supp):print_suppressions=0
sanitize: export UBSAN_OPTIONS := print_stacktrace=1:external_symbolizer_path=$(SYMBOLIZER)
sanitize: export TQV_WAIT_SCALE := 4
sanitize: setup
	@$(call fresh_cache,build-asan)
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug $(COMPILERS) -DTQV_SANITIZE=ON -DTQV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-node BUILD=build-asan

# ThreadSanitizer, for the tests labelled "tsan".
tsan: setup
	@$(call fresh_cache,build-tsan)
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug $(COMPILERS) -DTQV_TSAN=ON -DTQV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L tsan

# A short libFuzzer run over the record readers.
fuzz: setup
	@./scripts/fuzz-records $${FUZZ_SECONDS:-60}

# Every bench_* program of the build (bench_app runs bench/app/app_bench.mjs),
# the node benches below that take a minute or so each on a loaded machine
# (the key exchange and the account key derivation in the page, the viewer
# page's first frame and input latency, the program's viewer window, the test
# host's memory under unanswered requests), then the session table, which
# drives a private Xvfb, the test host and Chromium (minutes). A bench that fails fails the target once all have run.
# Longer ones are run by hand after a build, BUILD_DIR=$PWD/build node <file>:
#   bench/transfer/transfer_bench.mjs       50 MiB each way through a session, 3 runs (about 3 min)
#   bench/transfer/page_transfer_bench.mjs  256 MB each way through the program's viewer window, 3 runs
#   bench/transfer/download_memory_bench.mjs  1 GiB onto a slow disk in the program's viewer window: its memory, acknowledged or not (about 9 min)
#   bench/session/netlink_bench.mjs         a link cut between two network namespaces (root; 80 s and more)
#   bench/session/stepdown_bench.mjs        a link stepping down from 100 Mbit/s, the host beside two browsers (root; about 10 min)
#   bench/session/repeat_bench.mjs          40 sessions in a row through one host: memory, descriptors and threads per session (about 3 min)
#   bench/session/panel_bench.mjs           a still desktop beside a session panel that repaints, capture + pump CPU (about 8 min)
#   bench/app/still_session_bench.mjs       the program as host, a still 1920x1080 desktop with a session and its panel: its whole process tree's CPU against no session (about 6 min)
NODE_BENCH = bench/ui/page_pake_bench.mjs bench/ui/viewer_input_bench.mjs bench/ui/viewer_page_bench.mjs \
  bench/app/app_viewer_bench.mjs bench/ui/account_kdf_bench.mjs bench/session/pending_bench.mjs \
  bench/session/session_bench.mjs
bench: build
	@failed=; for b in $(BUILD)/bench/bench_*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b" || failed="$$failed $$b"; fi; done; \
	  for b in $(NODE_BENCH); do BUILD_DIR=$(abspath $(BUILD)) node $$b || failed="$$failed $$b"; done; \
	  if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) build-asan build-tsan

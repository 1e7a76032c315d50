# The two everyday commands are `make run` and `make test`; both install what is missing first.
SHELL := /bin/bash
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_COVERAGE_BUILD_DIR ?= build-fuzz-coverage
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
PACKAGE_BUILD_DIR ?= build-release
PACKAGE_DIR ?= dist
JOBS ?= $(shell nproc)
NODE_TEST := node --test --test-reporter=spec

.PHONY: all deps deps-run configure build test lint lint-cpp lint-page test-cpp test-page test-browser check fuzz fuzz-smoke fuzz-build fuzz-coverage run clean package

all: build

deps:
	@scripts/deps

deps-run:
	@scripts/deps run

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory lint test-cpp test-page test-browser fuzz-smoke

# The page's lint rules and the C++ layout checks (clang-format, no cycle among src/'s folders);
# `make test` runs them first.
lint: deps
	@$(MAKE) --no-print-directory lint-page lint-cpp

lint-cpp:
	@git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror
	@scripts/folder-graph

lint-page:
	@npx --no-install eslint .

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

test-page:
	@if compgen -G "tests/page/*.test.js" >/dev/null; then $(NODE_TEST) tests/page/; else echo "no page tests"; fi

test-browser:
	@if compgen -G "tests/browser/*.test.js" >/dev/null; then \
	  KORVEL_SERVER_BIN=$(abspath $(BUILD_DIR))/server/korvel-server $(NODE_TEST) --test-concurrency=1 tests/browser/; \
	else echo "no browser tests"; fi

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer. The real window's
# tests (label "window": the real program under Xvfb, the slowest) are left to `make test`, and so
# are the programs only they use, which are not built here (ctest names those "..._NOT_BUILT").
# clang, with line tables only, compiles this build about three times as fast as gcc with full
# debug information, which keeps CI inside its time limit.
CHECK_TARGETS := korvel_protocol_tests korvel_server_unit_tests korvel_server_protocol_tests korvel_server_cluster_tests korvel_shell_unit_tests
check: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DKORVEL_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target $(CHECK_TARGETS)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j 2 --label-exclude window --exclude-regex '_NOT_BUILT$$'

# The .debs of both programs and the per-user bundle, in $(PACKAGE_DIR), from a build of their own
# with Debian's hardening flags (scripts/package; scripts/release also signs them).
package: deps
	@JOBS=$(JOBS) scripts/package --build --build-dir $(PACKAGE_BUILD_DIR) --out $(PACKAGE_DIR)

# Every fuzz harness of fuzz/ for FUZZ_SECONDS each (clang with libFuzzer, ASan and UBSan).
# fuzz-smoke, the last step of `make test`: every harness built and run for FUZZ_SMOKE_SECONDS,
# so that none stops building or breaks on its seeds unseen. fuzz-coverage: clang's source
# coverage of each parser on what they found.
fuzz: fuzz-build
	@fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SMOKE_SECONDS)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

fuzz-coverage: deps
	@cmake -S . -B $(FUZZ_COVERAGE_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKORVEL_FUZZ=ON \
	  -DKORVEL_FUZZ_COVERAGE=ON >/dev/null
	@cmake --build $(FUZZ_COVERAGE_BUILD_DIR) -j $(JOBS)
	@fuzz/coverage $(FUZZ_COVERAGE_BUILD_DIR) $(FUZZ_BUILD_DIR)

# Only the two programs: their eight test programs are for `make test`.
run: deps-run
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target korvel-server korvel
	@scripts/run-dev $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR) $(FUZZ_COVERAGE_BUILD_DIR) $(PACKAGE_BUILD_DIR) $(PACKAGE_DIR)

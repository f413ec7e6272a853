# Two commands do everything on a fresh machine:
#   make demo   the camera working end to end
#   make test   every test suite
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-cpp test-js test-js-asan demo bench tsan asan clang clean format

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-js

test-cpp:
	ctest --preset $(PRESET) -j $(JOBS)

test-js:
	@scripts/run-js-tests.sh $(BUILD_DIR)

demo: build
	@scripts/demo.sh $(BUILD_DIR)

bench:
	@$(MAKE) --no-print-directory build PRESET=bench
	@scripts/bench.sh build/bench

# The suites whose threads matter most, under ThreadSanitizer.
TSAN_SUITES := TovelinCameraExtension/tests/extension_tests platform/testing/extension_test_host_tests platform/platform_tests tests/camerad/camerad_tests
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(notdir $(TSAN_SUITES))
	@set -e; for t in $(TSAN_SUITES); do echo "== $$t (ThreadSanitizer)"; TSAN_OPTIONS=halt_on_error=1 build/tsan/$$t --gtest_brief=1; done

asan:
	@$(MAKE) --no-print-directory build test-cpp PRESET=asan

# The suites that load the module, against the asan build with the
# sanitizer's runtime preloaded into node, so LeakSanitizer checks the
# module's clean endings. The others run node alone (fake programs, the
# type checker), whose exit leaves V8's own memory behind for LeakSanitizer.
test-js-asan:
	@$(MAKE) --no-print-directory build PRESET=asan
	@LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=1 \
	  scripts/run-js-tests.sh build/asan 'bridge/test/**/*.test.js' 'tests/e2e/*.test.js'

# Everything built by clang, whose thread-safety analysis turns a lock
# mistake into a build error, then its C++ suites.
clang:
	@$(MAKE) --no-print-directory build test-cpp PRESET=clang

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

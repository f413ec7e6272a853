# Two commands do everything on a fresh machine:
#   make demo   the camera working end to end
#   make test   every test suite
#
#   PRESET=NAME   the CMake preset (default, debug, asan, tsan, bench, clang)
#   JOBS=N        how many compile jobs and ctest tests run at once; by default
#                 CMAKE_BUILD_PARALLEL_LEVEL (builds) and CTEST_PARALLEL_LEVEL
#                 (tests) when set, else one per processor
PRESET ?= default
BUILD_DIR := build/$(PRESET)
BUILD_JOBS := $(or $(JOBS),$(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc))
TEST_JOBS := $(or $(JOBS),$(CTEST_PARALLEL_LEVEL),$(shell nproc))

.PHONY: all deps build test test-cpp test-js demo bench tsan asan clang clean format

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(BUILD_JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-js

test-cpp:
	ctest --preset $(PRESET) -j $(TEST_JOBS)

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
	@cmake --build --preset tsan -j $(BUILD_JOBS) --target $(notdir $(TSAN_SUITES))
	@set -e; for t in $(TSAN_SUITES); do echo "== $$t (ThreadSanitizer)"; TSAN_OPTIONS=halt_on_error=1 build/tsan/$$t --gtest_brief=1; done

asan:
	@$(MAKE) --no-print-directory build test-cpp PRESET=asan

# Everything built by clang, whose thread-safety analysis turns a lock
# mistake into a build error, then its C++ suites.
clang:
	@$(MAKE) --no-print-directory build test-cpp PRESET=clang

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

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

.PHONY: all deps build package test test-cpp test-js test-js-asan test-browser demo demo-browser bench tsan asan clang fuzz clean format

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(BUILD_JOBS)

# The Debian package of everything `cmake --install` puts under a prefix,
# as $(BUILD_DIR)/packages/tovelin-camera_<version>_<arch>.deb, then
# lintian's verdict on it and systemd's on its user unit.
package: build
	@scripts/package.sh $(BUILD_DIR)

# The package is made first: a suite installs it from the .deb.
test: package
	@$(MAKE) --no-print-directory test-cpp test-js

test-cpp:
	ctest --preset $(PRESET) -j $(TEST_JOBS)

test-js:
	@scripts/run-js-tests.sh $(BUILD_DIR)

# Headless Chromium reading the camera through the desktop portal and PipeWire.
test-browser: build
	@scripts/ensure-pipewire.sh --browser
	TOVELIN_BUILD_DIR=$(BUILD_DIR) node --test tests/browser/camera-in-browser.js

demo: build
	@scripts/demo.sh $(BUILD_DIR)

# The browser check as a demo: what Chromium saw, and where its screenshot is.
demo-browser: build
	@scripts/ensure-pipewire.sh --browser
	@TOVELIN_BUILD_DIR=$(BUILD_DIR) node --test --test-reporter=spec tests/browser/camera-in-browser.js
	@echo "demo-browser: screenshot $(abspath $(BUILD_DIR))/browser-camera/screenshot-1.png"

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

# The suites that load the module, against the asan build with the
# sanitizer's runtime preloaded into node, so LeakSanitizer checks the
# module's clean endings. The others run node alone (fake programs, the
# type checker), whose exit leaves V8's own memory behind for LeakSanitizer.
# Left out: the suites that measure memory, descriptors or output against
# figures the sanitizer's own bookkeeping changes (bounds, the leak matrix's
# descriptor counts), and those that run programs in a clean environment
# without the preload (the README's lines, the tools' terminal output), and
# the V4L2 programs' suite, whose readers (ffmpeg, v4l2-ctl) are not ours and
# would take the preload and its leak report along.
ASAN_JS_SUITES := $(filter-out tests/e2e/bounds.test.js tests/e2e/readme.test.js tests/e2e/tool-output.test.js tests/e2e/v4l2-camera.test.js,$(wildcard tests/e2e/*.test.js))
test-js-asan:
	@$(MAKE) --no-print-directory build PRESET=asan
	@LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=1 TOVELIN_UNDER_SANITIZER=1 \
	  scripts/run-js-tests.sh build/asan 'bridge/test/**/*.test.js' $(ASAN_JS_SUITES)

# Everything built by clang, whose thread-safety analysis turns a lock
# mistake into a build error, then its C++ suites.
clang:
	@$(MAKE) --no-print-directory build test-cpp PRESET=clang

# The wire decoders and the link fuzzer under libFuzzer, each for FUZZ_SECONDS
# from the committed seeds.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target camerad_decoder_fuzzer client_decoder_fuzzer link_fuzzer
	@scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

# QORA Setup: the one entry point for building, testing and benchmarking.
#   make          builds everything into target/
#   make test     installs what is missing, builds, runs every test
#   make demo     builds and runs a silent install and uninstall of the sample payload under Wine
#   make bench    runs the benchmarks
#   make fuzz     runs each fuzz target for FUZZ_SECONDS
# PAYLOAD=/path/to/blob.xz builds target/setup.exe around another payload.
# EXTENSION_URL=https://... sets the companion extension's store page that the setup offers.

SHELL := /bin/bash
ROOT := $(CURDIR)
JOBS ?= $(shell nproc)
BUILD := target/build
WIN := $(BUILD)/win
NATIVE := $(BUILD)/native
ASAN := $(BUILD)/native-asan
FUZZ := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 20000
LZMA_PREFIX := $(ROOT)/target/deps/liblzma/mingw
PAYLOAD ?=
EXTENSION_URL ?=
CMAKE_COMMON := -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -Wno-dev \
  $(if $(EXTENSION_URL),-DQORA_EXTENSION_URL=$(EXTENSION_URL))

.PHONY: all deps lzma web native asan fuzz-build fuzz win test test-native test-fuzz test-windows test-web bench demo clean

all: win

deps:
	@bash scripts/install-deps.sh

lzma: deps
	@bash scripts/build-liblzma.sh target/deps/liblzma

web: deps
	@bash scripts/build-web.sh

# Host build: the packaging tools and the platform-free code.
native: deps
	@cmake -S . -B $(NATIVE) $(CMAKE_COMMON) >/dev/null
	@cmake --build $(NATIVE) -j$(JOBS)

# Host build of the platform-free code and its tests under AddressSanitizer and UBSan.
asan: deps
	@cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQORA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j$(JOBS)

# The fuzz targets: clang with libFuzzer, AddressSanitizer and UBSan over the platform-free code.
fuzz-build: deps
	@cmake -S . -B $(FUZZ) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQORA_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) --target qora_fuzz -j$(JOBS)

# Each target for FUZZ_SECONDS; prints how many runs each made.
fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ) time $(FUZZ_SECONDS)

# Windows build: both programs, the test programs and the benchmarks; the host tools pack payloads.
win: lzma web native
	@cmake -S . -B $(WIN) $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-w64-x86_64.cmake \
	  -DQORA_LIBLZMA_PREFIX=$(LZMA_PREFIX) -DQORA_HOST_TOOLS=$(ROOT)/$(NATIVE)/tools \
	  -DQORA_WEB_DIR=$(ROOT)/target/web-setup -DQORA_PAYLOAD=$(PAYLOAD) >/dev/null
	@cmake --build $(WIN) -j$(JOBS)

test: test-web test-native test-fuzz test-windows

test-web: web
	@bash scripts/test-web.sh

test-native: asan
	@QORA_TEST_NO_SKIP=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN) --output-on-failure -j$(JOBS)

# Repeatable: each target over its seeds, then FUZZ_RUNS runs with a fixed seed.
test-fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ) check $(FUZZ_RUNS)

test-windows: win
	@QORA_TEST_NO_SKIP=1 bash scripts/with-wine.sh bash scripts/test-windows.sh $(WIN) $(JOBS)

bench: win
	@bash scripts/with-wine.sh bash bench/run.sh

# A throwaway Wine prefix: the demo starts from a clean profile every time.
demo: win
	@rm -rf target/demo-prefix
	@QORA_WINEPREFIX=$(ROOT)/target/demo-prefix bash scripts/with-wine.sh bash scripts/demo.sh

clean:
	rm -rf target

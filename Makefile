# QORA Setup: the one entry point for building, testing and benchmarking.
#   make          builds everything into target/
#   make test     installs what is missing, builds, runs every test
#   make demo     builds and runs a silent install and uninstall of the sample payload under Wine
#   make bench    runs the benchmarks
#   make fuzz     runs each fuzz target for FUZZ_SECONDS
#   make release  the setup as target/release/QORA-Setup-<version>.exe, SHA256SUMS, winget manifests
#   make verify-release SETUP=<file>  checks a published setup against this build
# Inputs (README, "Making a release"):
#   VERSION=9.2.0          the product version (default: the payload's, else 9.1.0)
#   APP=<folder>           the application folder to pack (must hold QORA.exe)
#   PAYLOAD=<blob.xz>      a finished payload instead of a folder
#   SIGN_CERT=<chain.pem> SIGN_KEY=<key.pem>  sign both programs (passphrase: SIGN_PASSWORD)
#   SIGN_TIMESTAMP_URL=<url>                  add an RFC 3161 time stamp to the signatures
#   SOURCE_DATE_EPOCH=<seconds>               time stamps (default: the commit's time)
#   RELEASE_URL=<url>      where the setup will be published (for the winget manifests and the update setups)
#   BASE="<setup.exe> ..."  earlier full setups: make release adds an update setup from each
#   EXTENSION_URL=https://...  the companion extension's store page that the setup offers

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
ZSTD_PREFIX := $(ROOT)/target/deps/libzstd/mingw
PAYLOAD ?=
EXTENSION_URL ?=
VERSION ?=
APP ?=
SIGN_CERT ?=
SIGN_KEY ?=
SIGN_TIMESTAMP_URL ?=
RELEASE_URL ?=
BASE ?=
# Only these targets of the host and Windows builds (default: all of them).
NATIVE_TARGETS ?=
WIN_TARGETS ?=
# The programs' time stamps and signing time: the commit's time unless given.
SOURCE_DATE_EPOCH ?= $(shell git -C "$(ROOT)" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH
# Paths are made absolute, so that a relative one means the same in every build folder.
abspath_or_empty = $(if $(1),$(abspath $(1)))
space := $(subst ,, )
CMAKE_COMMON := -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -Wno-dev \
  $(if $(EXTENSION_URL),-DQORA_EXTENSION_URL=$(EXTENSION_URL)) \
  "-DQORA_VERSION=$(VERSION)" "-DQORA_PAYLOAD=$(call abspath_or_empty,$(PAYLOAD))"

.PHONY: all deps lzma zstd web native asan fuzz-build fuzz win test test-native test-fuzz test-windows test-web test-release bench demo release verify-release clean

all: win

deps:
	@bash scripts/install-deps.sh

lzma: deps
	@bash scripts/build-liblzma.sh target/deps/liblzma

zstd: deps
	@bash scripts/build-libzstd.sh target/deps/libzstd

web: deps
	@bash scripts/build-web.sh

# Host build: the packaging tools and the platform-free code.
native: deps
	@cmake -S . -B $(NATIVE) $(CMAKE_COMMON) >/dev/null
	@cmake --build $(NATIVE) -j$(JOBS) $(if $(NATIVE_TARGETS),--target $(NATIVE_TARGETS))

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
win: lzma zstd web native
	@cmake -S . -B $(WIN) $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-w64-x86_64.cmake \
	  -DQORA_LIBLZMA_PREFIX=$(LZMA_PREFIX) -DQORA_LIBZSTD_PREFIX=$(ZSTD_PREFIX) -DQORA_HOST_TOOLS=$(ROOT)/$(NATIVE)/tools \
	  -DQORA_WEB_DIR=$(ROOT)/target/web-setup "-DQORA_APP=$(call abspath_or_empty,$(APP))" \
	  "-DQORA_SIGN_CERT=$(call abspath_or_empty,$(SIGN_CERT))" "-DQORA_SIGN_KEY=$(call abspath_or_empty,$(SIGN_KEY))" \
	  "-DQORA_SIGN_TIMESTAMP_URL=$(SIGN_TIMESTAMP_URL)" -DQORA_SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) \
	  "-DQORA_UPDATE_BASES=$(subst $(space),;,$(strip $(foreach b,$(BASE),$(abspath $(b)))))" \
	  "-DQORA_RELEASE_URL=$(RELEASE_URL)" >/dev/null
	@cmake --build $(WIN) -j$(JOBS) $(if $(WIN_TARGETS),--target $(WIN_TARGETS) $(if $(BASE),qora_update_setups))

test: test-web test-native test-fuzz test-windows test-release

test-web: web
	@bash scripts/test-web.sh

test-native: asan
	@QORA_TEST_NO_SKIP=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN) --output-on-failure -j$(JOBS)

# Repeatable: each target over its seeds, then FUZZ_RUNS runs with a fixed seed.
test-fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ) check $(FUZZ_RUNS)

test-windows: win
	@QORA_TEST_NO_SKIP=1 bash scripts/with-wine.sh bash scripts/test-windows.sh $(WIN) $(JOBS)

# The release inputs end to end: a second build folder must give the same bytes; a version, an
# application folder and a signature of the test's own; the build's refusals; verify-release and
# the winget manifests.
test-release: win
	@bash scripts/with-wine.sh bash scripts/test-release.sh

release: win
	@bash scripts/release.sh $(WIN) "$(RELEASE_URL)"

# The local build that a published setup is compared with is never signed.
verify-release: override SIGN_CERT :=
verify-release: override SIGN_KEY :=
verify-release: win
	@test -n "$(SETUP)" || { echo "verify-release: give SETUP=<the published setup>" >&2; exit 2; }
	@bash scripts/verify-release.sh "$(abspath $(SETUP))" target/setup.exe $(NATIVE)/tools/release-check/qora-release-check

bench: win
	@bash scripts/with-wine.sh bash bench/run.sh

# A throwaway Wine prefix: the demo starts from a clean profile every time.
demo: win
	@rm -rf target/demo-prefix
	@QORA_WINEPREFIX=$(ROOT)/target/demo-prefix bash scripts/with-wine.sh bash scripts/demo.sh

clean:
	rm -rf target

# Front door for building, testing and trying regops.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
AUTH ?= basic
ARGS ?=

.PHONY: bench all deps configure build test test-release test-asan test-fuzz fuzz fuzz-build install demo deb check-install clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: check-install test-release test-asan test-fuzz

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREGOPS_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS)

# AUTH=token runs the registry in token mode with a local token service.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target regops regops_sandbox
	$(BUILD_DIR)/tests/regops_sandbox $(if $(filter token,$(AUTH)),--token-auth) -- \
	  $(BUILD_DIR)/regops $(ARGS)

# Times regops against curl, skopeo, cat and its own targets; prints a table.
bench: build
	$(BUILD_DIR)/bench/regops_bench

# Each fuzzer runs FUZZ_SECONDS; make test runs them briefly to catch a broken harness.
fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_DIR) 10

fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DREGOPS_FUZZ=ON -DREGOPS_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# What is installed is built first: the tool and its compressed man page.
INSTALLED_TARGETS = regops man_page

install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALLED_TARGETS)
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package of the tool, its man page and its bash completion.
deb: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALLED_TARGETS)
	cd $(BUILD_DIR) && cpack -G DEB

# make install and make deb from an empty build folder, their files checked.
check-install: deps
	scripts/check-install

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)

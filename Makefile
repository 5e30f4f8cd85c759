# Two set-up commands on a fresh machine: `make run` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/holiday-plans.eml

.PHONY: all build asan run test test-release test-asan clean fuzz fuzz-build install package

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAILVEX_SANITIZE=ON

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Builds only the program it runs.
run: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target mailvex
	rm -rf out
	$(BUILD)/mailvex -v -i $(EXAMPLE) -d out

# The tests are configured only where CMake found GoogleTest. A build directory without them is
# configured once more (GoogleTest may have been installed since); if they are still off, the
# target stops and says how to get them.
define require_tests
	@test -f $(1)/CTestTestfile.cmake || cmake -S . -B $(1) >/dev/null
	@test -f $(1)/CTestTestfile.cmake || { \
	  echo "make test: the tests need GoogleTest, which CMake did not find in $(1)." >&2; \
	  echo "Install it (apt-get install libgtest-dev) and run make test again." >&2; exit 1; }
endef

test-release: $(BUILD)/build.ninja
	$(call require_tests,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-asan: $(ASAN_BUILD)/build.ninja
	$(call require_tests,$(ASAN_BUILD))
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test: test-release test-asan

# `make install PREFIX=/usr/local DESTDIR=/tmp/stage`: the binary in bin/, the manual page in
# share/man/man1/. `make package`: build/mailvex_<version>_<arch>.deb.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) out

# libFuzzer targets (clang): `make fuzz FUZZ_SECONDS=60` runs every target for that long.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DMAILVEX_FUZZ=ON -DMAILVEX_SANITIZE=ON -DMAILVEX_TESTS=OFF

fuzz-build: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run_all.sh

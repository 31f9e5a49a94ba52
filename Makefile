# Wraps CMake. `make test` configures, builds and runs every test from a clean clone;
# missing Debian packages are installed when we run as root with apt-get.
# JOBS=n: how many compilers and tests run at once, every processor by default.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
# The named configuration (CMakePresets.json: cmake --list-presets) that BUILD is set up with.
PRESET ?= default
# Further settings for CMake, given to every configuration alike.
CMAKE_FLAGS ?=
# WERROR=ON makes every warning an error (CI sets it); unset, the build folder keeps its own.
WERROR ?=
CONFIGURE = cmake --preset $(PRESET) -B "$(BUILD)" $(CMAKE_FLAGS) \
	$(if $(WERROR),-DMX_WERROR=$(WERROR))
FUZZ_SECONDS ?= 60

.PHONY: all deps build test test-release test-clang test-sanitize test-dynamic check-valgrind fuzz \
	fuzz-run demo bench format format-check clean arm64-deps installer-arm64 test-arm64 check-arm64

all: build

# Each line: a command or file to look for, then the Debian package that provides it.
DEPS := cmake:cmake g++:g++ make:make /usr/include/zlib.h:zlib1g-dev /usr/include/gtest/gtest.h:libgtest-dev
# The member writer compresses with libdeflate; the shipped programs do not link it.
DEPS += /usr/include/libdeflate.h:libdeflate-dev
# The manual pages are rendered by a test.
DEPS += man:man-db groff:groff-base
# A test of the extractor gives a directory a default ACL.
DEPS += setfacl:acl
VALGRIND_DEPS := valgrind:valgrind python3:python3
CLANG_DEPS := clang++:clang
# Where the fuzzer runtime lies and which package brings it, asked of the compiler itself
# once it is there (the recipe's shell expands these).
FUZZ_RT := $$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-$$(uname -m).a
FUZZ_RT_PKG := libclang-rt-$$(clang++ -dumpversion | cut -d. -f1)-dev

define need
	@missing=""; for d in $(1); do what=$${d%%:*}; pkg=$${d#*:}; \
	  case $$what in /*) [ -e $$what ] ;; *) command -v $$what >/dev/null 2>&1 ;; esac || missing="$$missing $$pkg"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "installing:$$missing"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) || \
	      { echo "could not install:$$missing" >&2; exit 1; }; \
	  else echo "missing Debian packages:$$missing (install them with apt-get)" >&2; exit 1; fi; \
	fi
endef

deps:
	$(call need,$(DEPS))

build: deps
	$(CONFIGURE)
	cmake --build "$(BUILD)" -j $(JOBS)

# After the summary, the cases that skipped and why (scripts/skipped.sh); the status is
# ctest's.
test: build
	ctest --test-dir "$(BUILD)" --output-on-failure -j $(JOBS); status=$$?; \
	  sh scripts/skipped.sh "$(BUILD)"; exit $$status

# The same suite in the other named configurations, each in a build folder of its own; the
# user's CMAKE_FLAGS go to each as they go to make test. Built optimised, by g++ and by
# clang:
test-release:
	$(MAKE) test BUILD=build-release PRESET=release

test-clang:
	$(call need,$(CLANG_DEPS))
	$(MAKE) test BUILD=build-clang PRESET=clang

# with AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails a test:
test-sanitize:
	$(MAKE) test BUILD=build-sanitize PRESET=sanitize

# and with the shipped programs linked dynamically (MX_STATIC off), as a packager may
# build them.
DYN_BUILD ?= build-dyn
test-dynamic:
	$(MAKE) test BUILD=$(DYN_BUILD) PRESET=dynamic

# memcheck over mivo-pack, mivo -iqm and -pm of the benchmark tree, and one installer run
# (scripts/valgrind-check.sh); uses a build without sanitizers, which clash with valgrind,
# and linked dynamically: memcheck watches the heap only where it can replace the shared
# C library's malloc.
check-valgrind:
	$(MAKE) build BUILD=$(DYN_BUILD) PRESET=dynamic
	$(call need,$(VALGRIND_DEPS))
	bash scripts/valgrind-check.sh "$(DYN_BUILD)"

fuzz: deps
	$(call need,$(CLANG_DEPS))
	$(call need,$(FUZZ_RT):$(FUZZ_RT_PKG))
	cmake --preset fuzz $(CMAKE_FLAGS) $(if $(WERROR),-DMX_WERROR=$(WERROR))
	cmake --build build-fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus in fuzz/<target>/.
fuzz-run: fuzz
	@set -e; for t in build-fuzz/bin/*_fuzz; do \
	  name=$$(basename $$t); work=fuzz/corpus-$$name; mkdir -p $$work; \
	  seeds=""; [ -d fuzz/$$name ] && seeds=fuzz/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS)s"; \
	  (cd build-fuzz && ./bin/$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	     ../$$work $$( [ -n "$$seeds" ] && echo ../$$seeds )) || exit 1; \
	done

# The installer for 64-bit Arm, cross-built in build-arm64 (cmake/aarch64-linux-gnu.cmake)
# with the build machine's mivo-ship, mivo-pack and mx-gzmember from $(BUILD); its kit goes
# to $(BUILD)'s STUBS as aarch64/. Its programs run here through qemu-user-static: the
# kernel hands aarch64 programs to qemu once Debian's handler line is written to
# binfmt_misc's register file, which the installer's children (mivo.exe) need.
ARM64_BUILD ?= build-arm64
ARM64_DEPS := aarch64-linux-gnu-g++:g++-aarch64-linux-gnu qemu-aarch64-static:qemu-user-static \
	/usr/lib/aarch64-linux-gnu/libz.a:zlib1g-dev:arm64 file:file
ARM64_TEST_DEPS := /usr/lib/aarch64-linux-gnu/libgtest.a:libgtest-dev:arm64 \
	/usr/lib/aarch64-linux-gnu/libstdc++.so.6:libstdc++6:arm64
BINFMT := /proc/sys/fs/binfmt_misc
# Every path quoted, for a clone whose path holds a blank.
ARM64_CONFIGURE = cmake --preset arm64 -B "$(ARM64_BUILD)" \
	-DMX_HOST_TOOLS="$$(cd "$(BUILD)" && pwd)/bin" $(CMAKE_FLAGS) \
	$(if $(WERROR),-DMX_WERROR=$(WERROR))

# Debian's arm64 packages install once dpkg knows the architecture.
arm64-deps:
	@if ! dpkg --print-foreign-architectures | grep -qx arm64; then \
	  if [ "$$(id -u)" = 0 ]; then echo "adding the arm64 architecture to dpkg"; \
	    dpkg --add-architecture arm64 && apt-get update -qq; \
	  else echo "run as root, or: dpkg --add-architecture arm64 && apt-get update" >&2; exit 1; fi; \
	fi
	$(call need,$(ARM64_DEPS))
	@if [ -e $(BINFMT)/qemu-aarch64 ]; then echo "binfmt: aarch64 programs run through qemu"; \
	else [ -e $(BINFMT)/register ] || mount -t binfmt_misc binfmt_misc $(BINFMT) 2>/dev/null; \
	  if grep -hv '^#' /usr/lib/binfmt.d/qemu-aarch64.conf > $(BINFMT)/register 2>/dev/null; then \
	    echo "binfmt: registered qemu for aarch64 programs"; \
	  else echo "binfmt: cannot register qemu for aarch64 programs here (binfmt_misc is not" \
	    "mounted or not writable): the installer runs, its children do not" >&2; fi; \
	fi

installer-arm64: build arm64-deps
	$(ARM64_CONFIGURE) -DMX_BUILD_TESTS=OFF
	cmake --build "$(ARM64_BUILD)" -j $(JOBS) --target installer
	@file "$(ARM64_BUILD)/bin/installer"

# The extractor's own tests (label extractor): every such program, cross-built, and all its
# cases run under qemu but three that qemu itself changes. With its standard input closed,
# mivo started through binfmt_misc finds on descriptor 0 the program file that the kernel
# opens there for qemu; a program that SIGQUIT ends gets qemu's own line about it on its
# standard error; and qemu keeps an address-space limit from reaching the program.
ARM64_QEMU_CHANGES := ^(mivo\.StandardInputOfOtherKinds|mivoCareful/EndingSignal\.RemovesThePartialFile/QUIT|mivoModel\.AnExhaustedHeapEndsTheRunAsXallocDoes)$$
test-arm64: build arm64-deps
	$(call need,$(ARM64_TEST_DEPS))
	$(ARM64_CONFIGURE) -DMX_BUILD_TESTS=ON
	cmake --build "$(ARM64_BUILD)" -j $(JOBS) --target extractor-tests
	ctest --test-dir "$(ARM64_BUILD)" --output-on-failure -j $(JOBS) -L extractor --timeout 120 \
	  -E '$(ARM64_QEMU_CHANGES)'

# CI's check: the arm64 installer installs the demo product into a folder, and installer
# and the mivo.exe it unpacked are aarch64 programs.
check-arm64: installer-arm64
	bash scripts/arm64-check.sh "$(ARM64_BUILD)"

# Builds everything and installs the demo product into ./demo-install (scripts/demo.sh).
demo: build
	bash scripts/demo.sh "$(BUILD)"

# Times the extractor and the installer against their peers (bench/run.sh); not part of CI.
BENCH_DEPS := hyperfine:hyperfine makeself:makeself tar:tar python3:python3 /usr/bin/time:time
bench: build
	$(call need,$(BENCH_DEPS))
	bash bench/run.sh "$(BUILD)"

# The sources' one layout (.clang-format). The version is fixed: another one formats a few
# constructs differently, and the check must give the same verdict everywhere.
CLANG_FORMAT := clang-format-14
FORMAT_DEPS := $(CLANG_FORMAT):clang-format-14
FORMAT_FILES = $$(git ls-files '*.cpp' '*.h' '*.c')

format:
	$(call need,$(FORMAT_DEPS))
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails, naming each file and line, where a source differs from what format would write.
format-check:
	$(call need,$(FORMAT_DEPS))
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

# The named configurations' build folders, and BUILD when it names another.
clean:
	rm -rf build build-release build-clang build-sanitize build-fuzz build-arm64 build-dyn \
	  "$(BUILD)"

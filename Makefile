# One entry point over the CMake builds in build/. `make help` lists the targets and the variables:
# every target is documented by the "## " comment on its rule line, every variable a user may set by
# a "## NAME=..." line above it (a comment on the assignment itself would end up in its value).

## BUILD=DIR          the build trees' parent directory (build)
BUILD     ?= build
## JOBS=N             parallel jobs of the builds and of ctest (nproc)
JOBS      ?= $(shell nproc)
CMAKE     ?= cmake
CTEST     ?= ctest
## FIRMWARE=ELF       the image that run and gdb-sim load (build/firmware/firmware.elf)
FIRMWARE  := $(BUILD)/firmware/firmware.elf
FIRMWARE_DEBUG := build/firmware-debug/firmware.elf
VBOARD    := $(BUILD)/sim/vboard
## ARGS='OPTIONS'     vboard's options for make run, such as --time 1s (vboard --help; it runs 3 s by default)
ARGS      ?=
# The allocator's fuzz run: FUZZ_RUNS executions (what 60 s gave natively where it was measured),
# however fast this machine runs the 32-bit target, natively or under qemu-i386, ended after
# FUZZ_SECONDS at the most. FUZZ_RUNS=-1 fuzzes for the whole of FUZZ_SECONDS.
## FUZZ_RUNS=N        allocator fuzz executions, -1 for the whole of FUZZ_SECONDS (10000)
FUZZ_RUNS ?= 10000
## FUZZ_SECONDS=S     the allocator's fuzz run ends after S seconds at the most (900)
FUZZ_SECONDS ?= 900
## FUZZ_ELF_SECONDS=S how long the ELF loader is fuzzed (20)
FUZZ_ELF_SECONDS ?= 20
# Read from the environment by tools/gdb/board.sh and tests/remote/test_hw.sh, listed here for help:
## GDB_PORT=PORT      the virtual board's GDB port in gdb-sim (a free one, which the board picks)
## VBOARD_OPTIONS='..' more of vboard's options in gdb-sim, such as --stuck RCC.CFGR:11=1 (none)
## FLASHER=NAME       flash with openocd (default) or st-flash
## DRY_RUN=1          flash, debug, gdb-sim and test-hw print their commands instead of running them
## HW_GDB_PORT=PORT   OpenOCD's GDB port in test-hw (3333)

# A pipe in a recipe fails when any of its commands fails.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

# No "Entering directory" lines from our recursive makes or from the ones CMake's builds run.
MAKEFLAGS += --no-print-directory

# Runs a build with its output held back, shown only when it fails (warnings are always shown).
QUIETLY := tools/quietly.sh

.PHONY: all help deps firmware images unit unit-asan fuzz-build fuzz sim sim-asan vboard gdb-tests run test \
  test-unit test-unit-asan test-firmware test-board test-board-asan test-soak test-suites test-gdb remote test-remote \
  test-hw test-docs lint flash debug gdb-sim gdb-sim-debug firmware-debug memory bench coverage clean

all: firmware ## the firmware (default)

help: ## list the targets and the variables
	@echo 'Targets:'
	@awk -F ':[^#]*## ' '/^[a-z][a-z-]*:.*## / {printf "  make %-15s %s\n", $$1, $$2}' Makefile
	@echo 'Variables (make TARGET NAME=VALUE; defaults in parentheses):'
	@sed -n 's/^## \([A-Z_]*=\)/  \1/p' Makefile

deps: ## install the Debian packages the builds need (tools/install-deps.sh)
	@tools/install-deps.sh

run: deps ## build the firmware and vboard, print the firmware's memory use, run it on the board (3 s, ARGS=)
	@$(QUIETLY) $(MAKE) firmware vboard
	@tools/memory-summary.sh --stack $(FIRMWARE)
	@$(VBOARD) $(FIRMWARE) $(ARGS)

memory: deps ## flash and RAM per memory region of the firmware, the heap's RAM shown as reserved
	@$(QUIETLY) $(MAKE) firmware
	@tools/memory-summary.sh --stack $(FIRMWARE)

$(BUILD)/firmware/Makefile: | deps
	$(CMAKE) -S . -B $(BUILD)/firmware -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake

firmware: $(BUILD)/firmware/Makefile ## build/firmware/firmware.elf (.bin, .hex, .map), checked against its budget
	$(CMAKE) --build $(BUILD)/firmware -j $(JOBS) --target firmware_budget

images: $(BUILD)/firmware/Makefile ## the whole firmware tree: the firmware, the board's test images, the ELF checks
	$(CMAKE) --build $(BUILD)/firmware -j $(JOBS)

$(BUILD)/unit/Makefile: | deps
	$(CMAKE) -S tests/unit -B $(BUILD)/unit

$(BUILD)/unit-asan/Makefile: | deps
	$(CMAKE) -S tests/unit -B $(BUILD)/unit-asan -DSANITIZE=ON

unit: $(BUILD)/unit/Makefile ## host unit tests (32-bit GoogleTest)
	$(CMAKE) --build $(BUILD)/unit -j $(JOBS)

unit-asan: $(BUILD)/unit-asan/Makefile ## the unit tests under ASan and UBSan
	$(CMAKE) --build $(BUILD)/unit-asan -j $(JOBS)

# libFuzzer on the allocator (clang, -m32, ASan+UBSan). New inputs go to build/fuzz/corpus, findings
# to build/fuzz/crash-*; the checked-in seeds in tests/fuzz/seeds are only read.
$(BUILD)/fuzz/Makefile: | deps
	$(CMAKE) -S tests/fuzz -B $(BUILD)/fuzz -DCMAKE_CXX_COMPILER=clang++

fuzz-build: $(BUILD)/fuzz/Makefile ## the allocator's fuzz target
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS)

# The virtual board: native 64-bit host build; its tests run images from the firmware tree.
$(BUILD)/sim/Makefile: | deps
	$(CMAKE) -S sim -B $(BUILD)/sim -DFIRMWARE_BUILD=$(abspath $(BUILD)/firmware)

sim: $(BUILD)/sim/Makefile ## the virtual board: vboard and the board tests
	$(CMAKE) --build $(BUILD)/sim -j $(JOBS)

# The board, vboard and the board tests under AddressSanitizer and UndefinedBehaviorSanitizer.
$(BUILD)/sim-asan/Makefile: | deps
	$(CMAKE) -S sim -B $(BUILD)/sim-asan -DFIRMWARE_BUILD=$(abspath $(BUILD)/firmware) -DSANITIZE=ON

sim-asan: $(BUILD)/sim-asan/Makefile ## the virtual board and its tests under ASan and UBSan
	$(CMAKE) --build $(BUILD)/sim-asan -j $(JOBS)

vboard: $(BUILD)/sim/Makefile ## the vboard command alone
	$(CMAKE) --build $(BUILD)/sim -j $(JOBS) --target vboard

# The server's own tests, and GDB sessions on the virtual board running the firmware.
$(BUILD)/gdb/Makefile: | deps
	$(CMAKE) -S tests/gdb -B $(BUILD)/gdb -DVBOARD=$(abspath $(VBOARD)) -DFIRMWARE=$(abspath $(FIRMWARE))

gdb-tests: $(BUILD)/gdb/Makefile ## the GDB server's tests
	$(CMAKE) --build $(BUILD)/gdb -j $(JOBS)

# make test builds every tree first and then runs the suites with TESTS_ONLY set, which drops their
# builds: the suites then run side by side without two makes building one tree.
needs = $(if $(TESTS_ONLY),,$(1))
# Under make test each suite prints a line as it starts and as it ends, with its time.
suite = $(if $(TESTS_ONLY),tools/suite.sh $(1) $(or $(2),$@))

test-firmware: $(call needs,images) ## checks of the built images (memory map, vector table, zero-cost access, budget)
	@$(call suite) $(CTEST) --test-dir $(BUILD)/firmware --output-on-failure -j $(JOBS)

test-unit: $(call needs,unit) ## the unit tests
	@$(call suite) $(CTEST) --test-dir $(BUILD)/unit --output-on-failure -j $(JOBS)

test-unit-asan: $(call needs,unit-asan) ## the unit tests under ASan and UBSan
	@$(call suite) $(CTEST) --test-dir $(BUILD)/unit-asan --output-on-failure -j $(JOBS)

test-gdb: $(call needs,gdb-tests images sim) ## the GDB server's tests and batch gdb-multiarch sessions on the board
	@$(call suite) $(CTEST) --test-dir $(BUILD)/gdb --output-on-failure -j $(JOBS)

test-board: $(call needs,images sim) ## the board tests, without the soak
	@$(call suite) $(CTEST) --test-dir $(BUILD)/sim --output-on-failure -j $(JOBS) -LE soak

# Ten simulated minutes of the firmware, every LED edge and the heap checked: minutes of one core.
# ctest -V shows the test's output as it comes (a line per simulated minute); the sed drops ctest's
# own chatter around it and the "1: " in front of each line.
test-board-asan: $(call needs,images sim-asan) ## the board tests under ASan and UBSan, without the soak
	@$(call suite) $(CTEST) --test-dir $(BUILD)/sim-asan --output-on-failure -j $(JOBS) -LE soak

test-soak: $(call needs,firmware sim) ## the firmware soak alone (ten simulated minutes)
	@$(call suite,--live) $(CTEST) --test-dir $(BUILD)/sim --output-on-failure -L soak -V | sed -u \
	  -e '/^UpdateCTestConfiguration\|^Internal ctest\|^Test project\|^Constructing\|^Done constructing/d' \
	  -e '/^Updating test list\|^Added [0-9]* tests\|^Checking test dependency\|^test [0-9]*$$/d' \
	  -e '/^[0-9]*: \(Test command\|Working Directory\|Test timeout\)/d' -e 's/^[0-9]*: //'

# The ELF loader's fuzzer starts from the board's test images. The allocator's fuzzer is handed its
# inputs as a list of files: under qemu-i386 its readdir fails on the file system's 64-bit directory
# offsets (EOVERFLOW), and it would start from nothing.
fuzz: $(call needs,fuzz-build images) ## fuzz the allocator for FUZZ_RUNS executions (default 10000), the board's ELF loader for FUZZ_ELF_SECONDS (20)
	@mkdir -p $(BUILD)/fuzz/corpus $(BUILD)/fuzz/elf-corpus
	@$(call suite) $(BUILD)/fuzz/run-tlsf_fuzz -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) -max_len=1024 -print_final_stats=1 \
	  -seed_inputs=$$(find tests/fuzz/seeds $(BUILD)/fuzz/corpus -type f | paste -sd ,) \
	  -artifact_prefix=$(BUILD)/fuzz/ $(BUILD)/fuzz/corpus
	@$(call suite,,fuzz-elf) $(BUILD)/fuzz/elf_loader_fuzz -max_total_time=$(FUZZ_ELF_SECONDS) -max_len=65536 \
	  -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix=$(BUILD)/fuzz/elf- $(BUILD)/fuzz/elf-corpus \
	  $(BUILD)/firmware/tests/board/images

# Every board of the board tests that runs firmware.elf leaves an lcov tracefile (VBOARD_COVERAGE_DIR);
# they are merged into one report. Seconds of work: part of make test, which keeps the report current;
# there after test-board, so that two ctest runs never share build/sim's test files.
coverage: $(call needs,images sim) $(if $(TESTS_ONLY),test-board) ## source coverage of firmware.elf under the board tests: build/coverage/html, totals per folder
	@$(call suite) tools/coverage.sh $(BUILD) $(JOBS)

lint: $(call needs,unit remote) ## cppcheck and clang-tidy over the firmware, the board, its GDB server and the bring-up suite
	@$(call suite) tools/lint.sh $(BUILD)

test: ## build everything and run every test (what CI runs)
	@$(MAKE) images unit unit-asan sim sim-asan gdb-tests remote fuzz-build
	@$(MAKE) -j2 TESTS_ONLY=1 test-soak test-suites

test-suites: test-firmware test-unit test-unit-asan test-board test-board-asan test-gdb test-remote test-docs fuzz coverage lint ## every suite but the soak

# Every output the README and docs/ quote is the output of its command today.
test-docs: $(call needs,firmware vboard remote) ## run the commands the README and docs/ quote, and compare what they print
	@$(call suite) tools/check-quoted-output.py README.md $(wildcard docs/*.md)

# DRY_RUN=1 prints the commands instead of running them.
flash: firmware ## program a real board through its ST-LINK (OpenOCD, or FLASHER=st-flash)
	@tools/gdb/board.sh flash $(FIRMWARE)

debug: firmware ## GDB on a real board through OpenOCD, with tools/gdb/firmware.gdb
	@tools/gdb/board.sh debug $(FIRMWARE)

# The bring-up suite over the GDB remote protocol: on vboard --gdb here, on OpenOCD in test-hw.
$(BUILD)/remote/Makefile: | deps
	$(CMAKE) -S tests/remote -B $(BUILD)/remote -DVBOARD=$(abspath $(VBOARD)) -DFIRMWARE=$(abspath $(FIRMWARE))

remote: $(BUILD)/remote/Makefile ## the GDB remote client and the bring-up suite
	$(CMAKE) --build $(BUILD)/remote -j $(JOBS)

test-remote: $(call needs,remote images vboard) ## the bring-up suite over GDB against vboard --gdb and QEMU, and its client's tests
	@$(call suite) $(CTEST) --test-dir $(BUILD)/remote --output-on-failure -j $(JOBS)

test-hw: firmware $(BUILD)/remote/Makefile ## flash a real board and run the bring-up suite through OpenOCD (DRY_RUN=1 prints it)
	$(CMAKE) --build $(BUILD)/remote --target bringup_suite -j $(JOBS)
	@tests/remote/test_hw.sh $(BUILD)/remote/bringup_suite $(FIRMWARE)

gdb-sim: firmware vboard ## GDB on the virtual board, halted before reset
	@VBOARD=$(VBOARD) tools/gdb/board.sh sim $(FIRMWARE)

# The -Og tree is the firmware-debug preset's, so that make and an IDE share it: build/ whatever BUILD is.
firmware-debug: | deps ## build/firmware-debug/firmware.elf: the firmware at -Og, for stepping in a debugger
	@[ -f build/firmware-debug/CMakeCache.txt ] || $(CMAKE) --preset firmware-debug
	$(CMAKE) --build --preset firmware-debug -j $(JOBS) --target firmware

gdb-sim-debug: firmware-debug vboard ## gdb-sim on the -Og firmware, which steps through the source in order
	@VBOARD=$(VBOARD) tools/gdb/board.sh sim $(FIRMWARE_DEBUG)

$(BUILD)/bench-host/Makefile: | deps
	$(CMAKE) -S bench/host -B $(BUILD)/bench-host

bench: firmware vboard $(BUILD)/bench-host/Makefile ## build and run every benchmark, write build/bench/report.md
	$(CMAKE) --build $(BUILD)/firmware --target bench_images flood_pin flood_flash flood_console -j $(JOBS)
	$(CMAKE) --build $(BUILD)/bench-host -j $(JOBS)
	bench/run-benchmarks.sh $(BUILD)

clean: ## remove build/
	rm -rf $(BUILD)

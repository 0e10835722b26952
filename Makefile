# One entry point over the CMake builds in build/. `make help` lists the targets.
#   make run    build the firmware and run it on the virtual board
#   make test   build everything and run every test
#   make test-soak  the firmware soak alone (ten simulated minutes)
#   make lint   cppcheck and clang-tidy over the firmware sources (part of make test)
#   make memory flash and RAM used per region
#   make fuzz   fuzz the allocator for FUZZ_SECONDS (default 60) from the seed corpus
#   make flash  program a real board through its ST-LINK (OpenOCD, or st-flash)
#   make debug  GDB on a real board through OpenOCD, with tools/gdb/firmware.gdb
#   make gdb-sim GDB on the virtual board, halted before reset
#   make bench  build and run every benchmark, write build/bench/report.md

BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE     ?= cmake
CTEST     ?= ctest
FIRMWARE  := $(BUILD)/firmware/firmware.elf
FUZZ_SECONDS ?= 60

.PHONY: all deps firmware unit unit-asan fuzz-build fuzz sim gdb-tests run test test-unit test-unit-asan test-firmware test-board test-soak test-suites test-gdb lint flash debug gdb-sim memory bench clean help

all: firmware

help:
	@sed -n 's/^#   //p' Makefile

deps:
	@tools/install-deps.sh

$(BUILD)/firmware/Makefile: | deps
	$(CMAKE) -S . -B $(BUILD)/firmware -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake

firmware: $(BUILD)/firmware/Makefile
	$(CMAKE) --build $(BUILD)/firmware -j $(JOBS)

memory: firmware
	@tools/memory-summary.sh $(FIRMWARE)

$(BUILD)/unit/Makefile: | deps
	$(CMAKE) -S tests/unit -B $(BUILD)/unit

$(BUILD)/unit-asan/Makefile: | deps
	$(CMAKE) -S tests/unit -B $(BUILD)/unit-asan -DSANITIZE=ON

VBOARD := $(BUILD)/sim/vboard

# The server's own tests, and GDB sessions on the virtual board running the firmware.
$(BUILD)/gdb/Makefile: | deps
	$(CMAKE) -S tests/gdb -B $(BUILD)/gdb -DVBOARD=$(abspath $(VBOARD)) -DFIRMWARE=$(abspath $(FIRMWARE))

gdb-tests: $(BUILD)/gdb/Makefile
	$(CMAKE) --build $(BUILD)/gdb -j $(JOBS)

unit: $(BUILD)/unit/Makefile
	$(CMAKE) --build $(BUILD)/unit -j $(JOBS)

unit-asan: $(BUILD)/unit-asan/Makefile
	$(CMAKE) --build $(BUILD)/unit-asan -j $(JOBS)

# libFuzzer on the allocator (clang, -m32, ASan+UBSan). New inputs go to build/fuzz/corpus, findings
# to build/fuzz/crash-*; the checked-in seeds in tests/fuzz/seeds are only read.
$(BUILD)/fuzz/Makefile: | deps
	$(CMAKE) -S tests/fuzz -B $(BUILD)/fuzz -DCMAKE_CXX_COMPILER=clang++

fuzz-build: $(BUILD)/fuzz/Makefile
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS)

fuzz: fuzz-build
	mkdir -p $(BUILD)/fuzz/corpus
	$(BUILD)/fuzz/tlsf_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=1024 -print_final_stats=1 \
	  -artifact_prefix=$(BUILD)/fuzz/ $(BUILD)/fuzz/corpus tests/fuzz/seeds

# The virtual board: native 64-bit host build; its tests run images from the firmware tree.
$(BUILD)/sim/Makefile: | deps
	$(CMAKE) -S sim -B $(BUILD)/sim -DFIRMWARE_BUILD=$(abspath $(BUILD)/firmware)

sim: $(BUILD)/sim/Makefile
	$(CMAKE) --build $(BUILD)/sim -j $(JOBS)

test-firmware: firmware
	$(CTEST) --test-dir $(BUILD)/firmware --output-on-failure -j $(JOBS)

test-unit: unit
	$(CTEST) --test-dir $(BUILD)/unit --output-on-failure -j $(JOBS)

test-unit-asan: unit-asan
	$(CTEST) --test-dir $(BUILD)/unit-asan --output-on-failure -j $(JOBS)

test-gdb: gdb-tests firmware sim
	$(CTEST) --test-dir $(BUILD)/gdb --output-on-failure -j $(JOBS)

lint: unit
	tools/lint.sh $(BUILD)/unit

test-board: firmware sim
	$(CTEST) --test-dir $(BUILD)/sim --output-on-failure -j $(JOBS) -LE soak

# Ten simulated minutes of the firmware, every LED edge and the heap checked: minutes of one core.
test-soak: firmware sim
	$(CTEST) --test-dir $(BUILD)/sim --output-on-failure -L soak

run: firmware sim
	$(BUILD)/sim/vboard $(FIRMWARE) --time 3s

# Every suite. The soak runs beside the others; each target's output is printed whole when it ends.
test:
	@$(MAKE) --no-print-directory --output-sync=target -j2 test-soak test-suites

test-suites: test-firmware test-unit test-unit-asan test-board test-gdb fuzz lint

# DRY_RUN=1 prints the commands instead of running them.
flash: firmware
	@tools/gdb/board.sh flash $(FIRMWARE)

debug: firmware
	@tools/gdb/board.sh debug $(FIRMWARE)

gdb-sim: firmware sim
	@VBOARD=$(VBOARD) tools/gdb/board.sh sim $(FIRMWARE)

$(BUILD)/bench-host/Makefile: | deps
	$(CMAKE) -S bench/host -B $(BUILD)/bench-host

bench: firmware sim $(BUILD)/bench-host/Makefile
	$(CMAKE) --build $(BUILD)/firmware --target bench_images -j $(JOBS)
	$(CMAKE) --build $(BUILD)/bench-host -j $(JOBS)
	bench/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD)

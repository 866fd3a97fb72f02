# Front door. `make run` shows the two-node link on the bench, `make test` runs every
# test, `make bench` measures. Each does its own set-up on a fresh Debian 12 machine.
BUILD      ?= build
JOBS       ?= $(shell nproc)
FW_TOOLCHAIN = $(CURDIR)/cmake/arm-none-eabi.cmake

.PHONY: all setup build firmware host run test bench clean

all: build

setup:
	@tools/setup.sh

firmware: setup
	@cmake -S cmake/firmware -B $(BUILD)/firmware -DCMAKE_TOOLCHAIN_FILE=$(FW_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD)/firmware -j $(JOBS)
	@cmake -S cmake/firmware -B $(BUILD)/firmware-naive -DCMAKE_TOOLCHAIN_FILE=$(FW_TOOLCHAIN) -DFIRMWARE_NAIVE=ON >/dev/null
	@cmake --build $(BUILD)/firmware-naive -j $(JOBS) >/dev/null

host: setup
	@cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

build: firmware host

run: build
	$(BUILD)/bin/linksim run --tx $(BUILD)/firmware/transmitter.elf --rx $(BUILD)/firmware/receiver.elf --seconds 5

test: build
	@cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/linkbench-report --out $(BUILD)/bench

clean:
	rm -rf $(BUILD)

# Front door. `make run` shows the two-node link on the bench, `make test` runs every
# test, `make bench` measures. Each does its own set-up on a fresh Debian 12 machine.
# One CMake build tree holds everything: $(BUILD)/bin (linksim, the tests, the report),
# $(BUILD)/firmware and $(BUILD)/firmware-naive (the images).
BUILD      ?= build
JOBS       ?= $(shell nproc)

.PHONY: all setup configure build firmware host run test bench clean

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The images alone (the host programs and tests build them as a dependency anyway).
firmware: configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware firmware_naive

host build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/linksim run --tx $(BUILD)/firmware/transmitter.elf --rx $(BUILD)/firmware/receiver.elf --seconds 5

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/linkbench-report --out $(BUILD)/bench

clean:
	rm -rf $(BUILD)

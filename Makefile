# Front door. `make run` shows the two-node link on the bench, `make test` runs every
# test, `make bench` measures. Each does its own set-up on a fresh Debian 12 machine.
# One CMake build tree holds everything: $(BUILD)/bin (linksim, the tests, the report),
# $(BUILD)/firmware and $(BUILD)/firmware-naive (the images).
BUILD      ?= build
JOBS       ?= $(shell nproc)

.PHONY: all setup configure build firmware host run test bench fuzz coverage install clean

all: build

# Each target installs what it needs and nothing more (tools/setup.sh GROUP...): `make
# run` the compilers and libraries of the images and linksim; the tests, the debugger,
# OpenOCD and the waveform tools come with the targets that use them.
setup:
	@tools/setup.sh

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure:
	@tools/setup.sh run
	@$(CONFIGURE)

# The images alone (the host programs and tests build them as a dependency anyway).
firmware: configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware firmware_naive

host build:
	@tools/setup.sh run test
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# Only what it runs: the shipped images and linksim (no sanitizer build, no tests, no
# report), so a fresh clone shows the link long before the tests would have built. The
# shipped two-node scenario's image paths name the default build tree, build/.
# Each shipped scenario's trace, map and page go to $(BUILD)/views; the last line names
# the page of the run shown.
VIEWS = $(BUILD)/views
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware linksim
	@mkdir -p $(VIEWS)
	@for f in scenarios/*.toml; do n=$$(basename $$f .toml); [ $$n = two-node-link ] && continue; \
	  $(BUILD)/bin/linksim scenario $$f --quiet --trace $(VIEWS)/$$n.trace.json --map $(VIEWS)/$$n.svg \
	    --html $(VIEWS)/$$n.html > /dev/null || true; done
	@$(BUILD)/bin/linksim scenario scenarios/two-node-link.toml --trace $(VIEWS)/two-node-link.trace.json \
	  --map $(VIEWS)/two-node-link.svg --html $(VIEWS)/two-node-link.html; status=$$?; \
	  echo "make run: open $(VIEWS)/two-node-link.html to see the run (the other scenarios' pages, traces for Perfetto and maps are beside it)"; \
	  exit $$status

# linksim, its man page, the images and the scenario files under PREFIX (docs/setup.md).
PREFIX ?= /usr/local
install:
	@tools/setup.sh run install
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target firmware linksim man
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/linkbench-report --out $(BUILD)/bench

# Fault campaign against the receiving image (docs/fault-campaign.md): one shard per
# job with GNU parallel, then the merge, whose report and exit status are the target's.
# The size is picked to finish in a few minutes on 4 cores of the development machine.
# The shards' JSON lines, reports and the fixtures of failing cases stay in FUZZ_DIR.
LINKSIM     ?= $(BUILD)/bin/linksim
FUZZ_RX     ?= $(BUILD)/firmware/receiver.elf
FUZZ_CASES  ?= 30000
FUZZ_SEED   ?= 1
FUZZ_SHARDS ?= $(JOBS)
FUZZ_DIR    ?= $(BUILD)/fuzz

fuzz: build
	@tools/setup.sh fuzz
	@rm -rf $(FUZZ_DIR) && mkdir -p $(FUZZ_DIR)
	@seq 1 $(FUZZ_SHARDS) | parallel --jobs $(FUZZ_SHARDS) --halt never \
	  $(LINKSIM) fuzz --rx $(FUZZ_RX) --cases $(FUZZ_CASES) --seed $(FUZZ_SEED) --shard {}/$(FUZZ_SHARDS) \
	  --out $(FUZZ_DIR)/shard-{}.jsonl --coverage $(FUZZ_DIR)/shard-{}.info --fixtures $(FUZZ_DIR)/fixtures \
	  '>' $(FUZZ_DIR)/shard-{}.txt || true
	$(LINKSIM) fuzz --merge $(FUZZ_DIR)/shard-*.jsonl --out $(FUZZ_DIR)/campaign.jsonl \
	  --coverage $(FUZZ_DIR)/campaign.info

# Line and branch coverage of the shipped images (docs/profile.md): every shipped
# scenario and a fault campaign (COVERAGE_CASES, in FUZZ_SHARDS shards), their tracefiles
# added up by lcov and rendered by genhtml into COVERAGE_DIR.
COVERAGE_DIR   ?= $(BUILD)/coverage
COVERAGE_CASES ?= 2800
LCOV_BRANCHES  := --rc lcov_branch_coverage=1

coverage: build
	@tools/setup.sh coverage
	@rm -rf $(COVERAGE_DIR) && mkdir -p $(COVERAGE_DIR)/tracefiles/campaign
	@for s in scenarios/*.toml; do \
	  $(LINKSIM) scenario $$s --quiet --coverage $(COVERAGE_DIR)/tracefiles/scenario-$$(basename $$s .toml).info \
	    > /dev/null || exit 1; done
	@seq 1 $(FUZZ_SHARDS) | parallel --jobs $(FUZZ_SHARDS) --halt now,fail=1 \
	  $(LINKSIM) fuzz --rx $(FUZZ_RX) --cases $(COVERAGE_CASES) --seed $(FUZZ_SEED) --shard {}/$(FUZZ_SHARDS) \
	  --out $(COVERAGE_DIR)/tracefiles/campaign/shard-{}.jsonl \
	  --coverage $(COVERAGE_DIR)/tracefiles/campaign/shard-{}.info '>' /dev/null
	@$(LINKSIM) fuzz --merge $(COVERAGE_DIR)/tracefiles/campaign/shard-*.jsonl \
	  --coverage $(COVERAGE_DIR)/tracefiles/campaign.info > $(COVERAGE_DIR)/tracefiles/campaign.txt
	@lcov --quiet $(LCOV_BRANCHES) $(foreach f,$(wildcard scenarios/*.toml),-a $(COVERAGE_DIR)/tracefiles/scenario-$(basename $(notdir $(f))).info) \
	  -a $(COVERAGE_DIR)/tracefiles/campaign.info -o $(COVERAGE_DIR)/tracefiles/all.info
	@genhtml --quiet --branch-coverage --title "shipped scenarios and a $(COVERAGE_CASES)-case fault campaign" \
	  -o $(COVERAGE_DIR) $(COVERAGE_DIR)/tracefiles/all.info
	@echo "coverage: $(COVERAGE_DIR)/index.html (the receiver's branches by family: $(COVERAGE_DIR)/tracefiles/campaign.txt)"

clean:
	rm -rf $(BUILD)

# ---- The same images on a real board (tools/openocd/board.cfg, tools/gdb/board.gdb) ----
#   make flash ROLE=transmitter|receiver [ADAPTER=interface/....cfg]
#   make debug ROLE=transmitter|receiver TARGET=bench|board [GDB_PORT=3333]
# ADAPTER is an OpenOCD interface configuration for a JTAG adapter (docs/debugging.md lists some).
ADAPTER  ?= interface/ftdi/olimex-arm-usb-ocd-h.cfg
OPENOCD  ?= openocd
GDB_PORT ?= 3333
TARGET   ?= bench

ifneq ($(filter flash debug,$(MAKECMDGOALS)),)
  ifneq ($(filter-out transmitter receiver,$(ROLE))$(words $(ROLE)),1)
    $(error ROLE=transmitter or ROLE=receiver is needed (got "$(ROLE)"))
  endif
endif
ifneq ($(filter debug,$(MAKECMDGOALS)),)
  ifneq ($(filter-out bench board,$(TARGET))$(words $(TARGET)),1)
    $(error TARGET=bench or TARGET=board is needed (got "$(TARGET)"))
  endif
endif

.PHONY: flash debug

flash: firmware
	@tools/setup.sh flash
	$(OPENOCD) -f $(ADAPTER) -f tools/openocd/board.cfg -c "board_flash $(BUILD)/firmware/$(ROLE).elf"

debug: firmware
	@tools/setup.sh debug
	@$(if $(filter bench,$(TARGET)),cmake --build $(BUILD) -j $(JOBS) --target linksim)
	@BUILD=$(BUILD) GDB_PORT=$(GDB_PORT) ADAPTER=$(ADAPTER) OPENOCD=$(OPENOCD) tools/gdb/debug.sh $(TARGET) $(ROLE)

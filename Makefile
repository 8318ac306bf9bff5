# Builds the boot image (cross) and the host side (simulator, tools, tests).
#   make                      boot image with the demo kernel, plus host tools
#   make KERNEL=vmlinux.bin   boot image for a raw kernel image (compressed here)
#   make PAYLOAD=k.lzma       boot image for a ready LZMA stream
#   make demo                 build and boot the image in the board simulator
#   make test                 build everything and run every test
#   make bench                boot a reference-sized kernel and print figures
#   make fuzz                 fuzz FUZZ_TARGET for FUZZ_SECONDS (600): header_decode
#                             (the header and decoding steps, the default) or
#                             image_load (the simulator's ELF and link-map loading)

CROSS_COMPILE ?= mipsel-linux-gnu-
BUILD ?= build
JOBS ?= $(shell nproc)

CXX_T := $(CROSS_COMPILE)g++
CC_T := $(CROSS_COMPILE)gcc
LD_T := $(CROSS_COMPILE)ld
OBJCOPY_T := $(CROSS_COMPILE)objcopy
NM_T := $(CROSS_COMPILE)nm
PYTHON ?= /usr/bin/python3
LZMA_SDK ?= /usr/include/lzma

T := $(BUILD)/target
ARCH_FLAGS := -march=mips32r2 -EL -mno-abicalls -fno-pic -G0 -msoft-float
COMMON_T := $(ARCH_FLAGS) -O2 -ffreestanding -fno-asynchronous-unwind-tables \
	-fno-unwind-tables -fno-jump-tables -fno-common -ffunction-sections \
	-fno-ident -I. -Iboot -Iconsole -Iplatform -I$(LZMA_SDK) -D_LZMA_PROB32
CXXFLAGS_T := $(COMMON_T) -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
	-fno-use-cxa-atexit -Wall -Wextra -Werror
# The decoder is the dependency's own code: built, not judged by our warnings.
CFLAGS_LZMA := $(COMMON_T) -std=gnu99 -w
ASFLAGS_T := $(ARCH_FLAGS) -Iboot -Iplatform -D__ASSEMBLER__

TARGET_CXX_SRCS := $(sort $(wildcard console/*.cpp loader/*.cpp platform/*.cpp))
TARGET_OBJS := $(T)/boot/startup.o \
	$(patsubst %.cpp,$(T)/%.o,$(TARGET_CXX_SRCS)) \
	$(T)/lzma/LzmaDec.o

.PHONY: all target host deps test demo bench fuzz clean FORCE
all: target host

deps:
	@scripts/install-deps.sh

include payload/payload.mk

$(T)/%.o: %.cpp
	@mkdir -p $(@D)
	$(CXX_T) $(CXXFLAGS_T) -MMD -MP -c $< -o $@

$(T)/boot/%.o: boot/%.S
	@mkdir -p $(@D)
	$(CC_T) $(ASFLAGS_T) -MMD -MP -c $< -o $@

$(T)/lzma/LzmaDec.o: $(LZMA_SDK)/LzmaDec.c
	@mkdir -p $(@D)
	$(CC_T) $(CFLAGS_LZMA) -c $< -o $@

$(T)/loader.ld: boot/loader.ld.S boot/memory_map.h
	@mkdir -p $(@D)
	$(CC_T) -E -P -undef -D__LINKER_SCRIPT__ -Iboot -x c $< -o $@

# The payload goes behind the messages byte for byte.
$(T)/payload.o: boot/payload.S $(PAYLOAD_STREAM)
	@mkdir -p $(@D)
	$(CC_T) $(ASFLAGS_T) -DPAYLOAD_FILE='"$(PAYLOAD_STREAM)"' -c $< -o $@

include boot/image.mk

-include $(shell find $(T) -name '*.d' 2>/dev/null)

target: $(BUILD)/loader.elf

# Host side: a release tree for the simulator, a sanitizer tree for the tests.
HOST_TREE := $(BUILD)/host
TEST_TREE := $(BUILD)/test

host: $(BUILD)/boardsim

$(BUILD)/boardsim: FORCE
	@cmake -S . -B $(HOST_TREE) -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_DIR=$(abspath $(BUILD)) >/dev/null
	@cmake --build $(HOST_TREE) -j $(JOBS) --target boardsim
	@cp $(HOST_TREE)/sim/boardsim $@

CONFIGURE_TEST_TREE := cmake -S . -B $(TEST_TREE) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DQUARNEL_SANITIZE=ON -DQUARNEL_BUILD_DIR=$(abspath $(BUILD)) >/dev/null

# The commands of the README install what is missing first, then build.
test: deps
	@$(MAKE) --no-print-directory target
	@$(CONFIGURE_TEST_TREE)
	@cmake --build $(TEST_TREE) -j $(JOBS)
	@cd $(TEST_TREE) && ctest --output-on-failure -j $(JOBS)

demo: deps
	@$(MAKE) --no-print-directory target host
	@$(BUILD)/boardsim $(BUILD)/loader.elf --run-kernel

bench: deps
	@$(MAKE) --no-print-directory host
	@bench/run.sh $(BUILD)

# A longer fuzzing run than the one the tests make (FUZZ_SECONDS, on every core).
FUZZ_SECONDS ?= 600
FUZZ_TARGET ?= header_decode
fuzz: deps
	@$(MAKE) --no-print-directory target
	@$(CONFIGURE_TEST_TREE)
	@cmake --build $(TEST_TREE) -j $(JOBS) --target $(FUZZ_TARGET)_fuzzer
	@$(TEST_TREE)/tests/lzma/fuzz/run-$(FUZZ_TARGET)_fuzzer -max_total_time=$(FUZZ_SECONDS) -fork=$(JOBS)

clean:
	rm -rf $(BUILD)

# Builds the boot image (cross) and the host side (simulator, tools, tests).
# `make help` lists the targets and the variables.

CROSS_COMPILE ?= mipsel-linux-gnu-
# O= and BUILD= both name the build dir.
BUILD ?= $(or $(O),build)
JOBS ?= $(shell nproc)
V ?= 0
# Optimisation flags: the decoder's give the fewest decoding instructions on
# `make bench` (README, "The figures"); the rest of the loader's, the fewest
# instructions outside the decoding.
DECODER_OPT ?= -Os -mtune=1004kc -fno-tree-loop-optimize
LOADER_OPT ?= -O2 -mtune=1004kc

# Pipes in recipes fail when any of their commands does.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

CXX_T := $(CROSS_COMPILE)g++
CC_T := $(CROSS_COMPILE)gcc
LD_T := $(CROSS_COMPILE)ld
OBJCOPY_T := $(CROSS_COMPILE)objcopy
NM_T := $(CROSS_COMPILE)nm
PYTHON ?= /usr/bin/python3
LZMA_SDK ?= /usr/include/lzma

T := $(BUILD)/target
ARCH_FLAGS := -march=mips32r2 -EL -mno-abicalls -fno-pic -G0 -msoft-float
COMMON_T := $(ARCH_FLAGS) -ffreestanding -fno-asynchronous-unwind-tables \
	-fno-unwind-tables -fno-jump-tables -fno-common -ffunction-sections \
	-fno-ident -I. -Iboot -Iconsole -Iplatform -I$(LZMA_SDK) -D_LZMA_PROB32
CXXFLAGS_T := $(COMMON_T) $(LOADER_OPT) -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
	-fno-use-cxa-atexit -Wall -Wextra -Werror
# The decoder is the dependency's own code: built, not judged by our warnings.
CFLAGS_LZMA := $(COMMON_T) $(DECODER_OPT) -std=gnu99 -w
ASFLAGS_T := $(ARCH_FLAGS) -Iboot -Iplatform -D__ASSEMBLER__

TARGET_CXX_SRCS := $(sort $(wildcard console/*.cpp loader/*.cpp platform/*.cpp))
TARGET_OBJS := $(T)/boot/startup.o \
	$(patsubst %.cpp,$(T)/%.o,$(TARGET_CXX_SRCS)) \
	$(T)/lzma/LzmaDec.o

# One line a step (`CC console/format.o`), the commands themselves with V=1,
# nothing with -s.
ifeq ($(V),1)
Q :=
step :=
else ifneq ($(findstring s,$(firstword -$(MAKEFLAGS))),)
Q := @
step :=
else
Q := @
step = @printf '  %-7s %s\n' $1 '$(patsubst $(BUILD)/%,%,$(patsubst $(T)/%,%,$@))';
endif

# Rewrites the file with the text of variable $1 only when that text changes,
# so that what depends on the file rebuilds exactly then.
record = @mkdir -p $(@D); echo '$($1)' | cmp -s - $@ || echo '$($1)' > $@

# The target side's recipes, one of each kind.  Compiles $< with the command
# $2, shown as step $1.
define compile
$(call step,$1)
$(Q)mkdir -p $(@D)
$(Q)$2 -c $< -o $@
endef

# Linker scripts take the memory map's constants from the C preprocessor.
define preprocess_linker_script
$(call step,LDS)
$(Q)mkdir -p $(@D)
$(Q)$(CC_T) -E -P -undef -D__LINKER_SCRIPT__ -Iboot -x c $< -o $@
endef

# Links the objects among the prerequisites by the linker script that comes
# first, with the further linker options $1.  It runs in the output's dir and
# names every input relative to it: the script's file patterns then see the
# tree's own dir names only (a build dir under, say, ~/lzma/ must not match).
define link
$(call step,LD)
$(Q)cd $(@D) && $(call in_any_dir,$(LD_T)) -nostdlib -static --build-id=none $1 -T $(<F) -o $(@F).tmp \
	$(patsubst $(@D)/%,%,$(filter %.o,$^))
$(Q)mv $@.tmp $@
endef
# A tool named by a path relative to here still runs after a cd.
in_any_dir = $(if $(findstring /,$1),$(abspath $1),$1)

# The raw bytes of the ELF file $<, with the further objcopy options $1.
define raw_binary
$(call step,OBJCOPY)
$(Q)$(OBJCOPY_T) -O binary $1 $< $@.tmp
$(Q)mv $@.tmp $@
endef

.PHONY: all target host deps help test demo bench fuzz clean FORCE
all: target host

# Goals that need no cross compiler in this make: test, demo, bench and fuzz build
# the target side in a sub-make, after deps has installed Debian's; a prefix
# of the user's own is checked at once.
NO_CROSS_GOALS := help clean deps host %/CMakeCache.txt \
	$(if $(filter file,$(origin CROSS_COMPILE)),test demo bench fuzz)
ifneq ($(filter-out $(NO_CROSS_GOALS),$(or $(MAKECMDGOALS),all)),)
MISSING_TOOL := $(firstword $(foreach tool,$(CXX_T) $(CC_T) $(LD_T) $(OBJCOPY_T) $(NM_T),\
	$(if $(shell command -v $(tool) 2>/dev/null),,$(tool))))
ifneq ($(MISSING_TOOL),)
$(error cross compiler '$(MISSING_TOOL)' not found (CROSS_COMPILE=$(CROSS_COMPILE)))
endif
endif

help:
	@echo 'Targets:'
	@echo '  all (default)  the boot image $(BUILD)/loader.elf and the simulator $(BUILD)/boardsim'
	@echo '  target         the boot image only'
	@echo '  host           the simulator only'
	@echo '  demo           build, then boot the image in the simulator'
	@echo '  test           build everything and run every test'
	@echo '  bench          boot a 10 MB kernel of real MIPS code and print the figures'
	@echo '  fuzz           fuzz FUZZ_TARGET: header_decode (the header and decoding steps) or image_load (the simulator loading an ELF and its link map)'
	@echo '  deps           install the Debian packages the build needs'
	@echo '  clean          remove the build dir'
	@echo 'Variables:'
	@echo '  KERNEL=file         raw kernel image, linked to run at 0x80001000 (compressed here)'
	@echo '  PAYLOAD=file        ready LZMA stream (13-byte header, size stated); default: the demo kernel'
	@echo '  CROSS_COMPILE=pfx-  cross compiler prefix (now $(CROSS_COMPILE))'
	@echo '  O=dir, BUILD=dir    build dir (now $(BUILD))'
	@echo '  V=1                 show the commands, not one line a step'
	@echo '  DECODER_OPT=flags   optimisation flags of the LZMA decoder (now $(DECODER_OPT))'
	@echo '  LOADER_OPT=flags    optimisation flags of the rest of the loader (now $(LOADER_OPT))'
	@echo '  JOBS=n              parallel jobs of the host build, the tests and fuzz (now $(JOBS))'
	@echo '  FUZZ_SECONDS=n      length of `make fuzz` (now $(FUZZ_SECONDS))'
	@echo '  FUZZ_TARGET=name    what `make fuzz` fuzzes (now $(FUZZ_TARGET))'

deps:
	@scripts/install-deps.sh

# What the target side is built with: a changed prefix or flag rebuilds it all.
TOOLCHAIN := $(CROSS_COMPILE) $(CXXFLAGS_T) / $(CFLAGS_LZMA) / $(ASFLAGS_T)
$(T)/toolchain: FORCE
	$(call record,TOOLCHAIN)

include payload/payload.mk

$(T)/%.o: %.cpp $(T)/toolchain
	$(call compile,CC,$(CXX_T) $(CXXFLAGS_T) -MMD -MP)

$(T)/boot/%.o: boot/%.S $(T)/toolchain
	$(call compile,AS,$(CC_T) $(ASFLAGS_T) -MMD -MP)

$(T)/lzma/LzmaDec.o: $(LZMA_SDK)/LzmaDec.c $(T)/toolchain
	$(call compile,CC,$(CC_T) $(CFLAGS_LZMA))

$(T)/loader.ld: boot/loader.ld.S boot/memory_map.h $(T)/toolchain
	$(preprocess_linker_script)

# The payload goes behind the messages byte for byte.
$(T)/payload.o: boot/payload.S $(PAYLOAD_STREAM) $(T)/toolchain
	$(call compile,AS,$(CC_T) $(ASFLAGS_T) -DPAYLOAD_FILE='"$(PAYLOAD_STREAM)"')

include boot/image.mk

-include $(shell find $(T) -name '*.d' 2>/dev/null)

target: $(BUILD)/loader.elf

# Host side: a release tree for the simulator, a sanitizer tree for the tests.
# Each is configured once; cmake --build reconfigures it when a CMakeLists.txt
# changes, and a change of the options here (this Makefile) configures again.
HOST_TREE := $(BUILD)/host
TEST_TREE := $(BUILD)/test
$(HOST_TREE)/CMakeCache.txt: TREE_OPTIONS := -DCMAKE_BUILD_TYPE=Release
$(TEST_TREE)/CMakeCache.txt: TREE_OPTIONS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_SANITIZE=ON
$(HOST_TREE)/CMakeCache.txt $(TEST_TREE)/CMakeCache.txt: Makefile
	$(Q)cmake -S . -B $(@D) $(TREE_OPTIONS) -DQUARNEL_BUILD_DIR=$(abspath $(BUILD)) >/dev/null

# cmake's progress lines, without the ones of targets already up to date.  Its
# make runs a jobserver of its own (-j JOBS), not ours: no MAKEFLAGS for it.
cmake_build = MAKEFLAGS= cmake --build $1 -j $(JOBS) $(if $(filter 1,$(V)),--verbose) $2 -- --no-print-directory | \
	sed -e '/\] Built target /d' -e '/^Consolidate compiler generated dependencies/d'

host: $(BUILD)/boardsim

# cmake knows when the simulator is out of date; the copy is made only when it changed.
$(BUILD)/boardsim: $(HOST_TREE)/CMakeCache.txt FORCE
	$(Q)$(call cmake_build,$(HOST_TREE),--target boardsim)
	$(Q)cmp -s $(HOST_TREE)/sim/boardsim $@ || cp $(HOST_TREE)/sim/boardsim $@

# The commands of the README install what is missing first, then build.
test: deps
	+@$(MAKE) --no-print-directory target $(TEST_TREE)/CMakeCache.txt
	@$(call cmake_build,$(TEST_TREE))
	@cd $(TEST_TREE) && ctest --output-on-failure -j $(JOBS)

demo: deps
	+@$(MAKE) --no-print-directory target host
	@$(BUILD)/boardsim $(BUILD)/loader.elf --run-kernel

bench: deps
	+@$(MAKE) --no-print-directory host
	+@bench/run.sh $(BUILD) '$(DECODER_OPT)' '$(LOADER_OPT)'

# A longer fuzzing run than the one the tests make (FUZZ_SECONDS, on every core).
FUZZ_SECONDS ?= 600
FUZZ_TARGET ?= header_decode
fuzz: deps
	+@$(MAKE) --no-print-directory target $(TEST_TREE)/CMakeCache.txt
	@$(call cmake_build,$(TEST_TREE),--target $(FUZZ_TARGET)_fuzzer)
	@$(TEST_TREE)/tests/lzma/fuzz/run-$(FUZZ_TARGET)_fuzzer -max_total_time=$(FUZZ_SECONDS) -fork=$(JOBS)

clean:
	rm -rf $(BUILD)

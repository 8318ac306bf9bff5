# Chooses the payload stream: KERNEL= (raw image, compressed here), PAYLOAD=
# (a ready .lzma stream, used byte for byte) or, by default, the demo kernel.
P := $(BUILD)/payload
# The reference payload's settings: header 6D 00 00 20 00, size stated, no end marker.
LZMA_ALONE_FLAGS := -lc1 -lp2 -pb2 -d21

# lzma_alone prints a banner on every run: show what it says only when it fails.
define compress
$(call step,LZMA)
$(Q)lzma_alone e $< $@.tmp $(LZMA_ALONE_FLAGS) >$@.log 2>&1 || { cat $@.log >&2; rm -f $@.tmp $@.log; exit 1; }
$(Q)rm $@.log
$(Q)mv $@.tmp $@
endef

ifneq ($(and $(KERNEL),$(PAYLOAD)),)
$(error give KERNEL= (a raw kernel image) or PAYLOAD= (an LZMA stream), not both)
endif

# What is wrong with the file named by variable $1, if anything: checked here,
# or the compressor or the assembler would say it in its own words.
input_problem = $(if $(word 2,$($1)),a path with spaces is not supported,$(shell \
	if [ ! -e '$($1)' ]; then echo no such file; \
	elif [ -d '$($1)' ]; then echo is a directory; \
	elif [ ! -r '$($1)' ]; then echo cannot be read; fi))
$(foreach input,$(if $(KERNEL),KERNEL)$(if $(PAYLOAD),PAYLOAD),\
	$(if $(call input_problem,$(input)),$(error $(input)=$($(input)): $(call input_problem,$(input)))))

ifneq ($(KERNEL),)
PAYLOAD_STREAM := $(P)/kernel.lzma
PAYLOAD_CHOICE := kernel $(abspath $(KERNEL)) lzma_alone $(LZMA_ALONE_FLAGS)
$(PAYLOAD_STREAM): $(KERNEL) $(P)/choice
	$(compress)
else ifneq ($(PAYLOAD),)
PAYLOAD_STREAM := $(PAYLOAD)
PAYLOAD_CHOICE := stream $(abspath $(PAYLOAD))
else
PAYLOAD_STREAM := $(P)/demo_kernel.lzma
PAYLOAD_CHOICE := demo kernel lzma_alone $(LZMA_ALONE_FLAGS)
$(PAYLOAD_STREAM): $(P)/demo_kernel.bin $(P)/choice
	$(compress)
endif

# Records which payload this build dir holds: rewritten only when the choice
# changes, so that switching payloads relinks even when the new file is older.
$(P)/choice: FORCE
	$(call record,PAYLOAD_CHOICE)

$(T)/payload.o: $(P)/choice

# The demo kernel: a raw image for the kernel address, built from source here;
# always, since the tests run it whatever payload the image carries.
target: $(P)/demo_kernel.bin

DEMO_CXXFLAGS := $(CXXFLAGS_T) -Os

$(P)/demo_kernel.o: payload/demo_kernel.cpp $(T)/toolchain
	$(call compile,CC,$(CXX_T) $(DEMO_CXXFLAGS) -MMD -MP)

$(P)/demo_kernel.ld: payload/demo_kernel.ld.S boot/memory_map.h $(T)/toolchain
	$(preprocess_linker_script)

$(P)/demo_kernel.elf: $(P)/demo_kernel.ld $(P)/demo_kernel.o
	$(call link)

$(P)/demo_kernel.bin: $(P)/demo_kernel.elf
	$(call raw_binary,-j .text)

-include $(P)/demo_kernel.d

# Chooses the payload stream: KERNEL= (raw image, compressed here), PAYLOAD=
# (a ready .lzma stream, used byte for byte) or, by default, the demo kernel.
P := $(BUILD)/payload
# The reference payload's settings: header 6D 00 00 20 00, size stated, no end marker.
LZMA_ALONE_FLAGS := -lc1 -lp2 -pb2 -d21

# lzma_alone prints a banner on every run: show what it says only when it fails.
define compress
lzma_alone e $< $@.tmp $(LZMA_ALONE_FLAGS) >$@.log 2>&1 || { cat $@.log >&2; rm -f $@.tmp $@.log; exit 1; }
rm $@.log
mv $@.tmp $@
endef

ifneq ($(and $(KERNEL),$(PAYLOAD)),)
$(error give KERNEL= (a raw kernel image) or PAYLOAD= (an LZMA stream), not both)
endif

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
	@mkdir -p $(@D)
	@echo '$(PAYLOAD_CHOICE)' | cmp -s - $@ || echo '$(PAYLOAD_CHOICE)' > $@

$(T)/payload.o: $(P)/choice

# The demo kernel: a raw image for the kernel address, built from source here;
# always, since the tests run it whatever payload the image carries.
target: $(P)/demo_kernel.bin

DEMO_CXXFLAGS := $(CXXFLAGS_T) -Os

$(P)/demo_kernel.o: payload/demo_kernel.cpp
	@mkdir -p $(@D)
	$(CXX_T) $(DEMO_CXXFLAGS) -MMD -MP -c $< -o $@

$(P)/demo_kernel.ld: payload/demo_kernel.ld.S boot/memory_map.h
	@mkdir -p $(@D)
	$(CC_T) -E -P -undef -D__LINKER_SCRIPT__ -Iboot -x c $< -o $@

$(P)/demo_kernel.elf: $(P)/demo_kernel.ld $(P)/demo_kernel.o
	$(LD_T) -nostdlib -static --build-id=none -T $(P)/demo_kernel.ld -o $@.tmp $(P)/demo_kernel.o
	mv $@.tmp $@

$(P)/demo_kernel.bin: $(P)/demo_kernel.elf
	$(OBJCOPY_T) -O binary -j .text $< $@.tmp
	mv $@.tmp $@

-include $(P)/demo_kernel.d

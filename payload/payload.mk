# Chooses the payload stream: KERNEL= (raw image, compressed here), PAYLOAD=
# (a ready .lzma stream) or, by default, the demo kernel.
P := $(BUILD)/payload
LZMA_ALONE_FLAGS := -lc1 -lp2 -pb2 -d21

ifneq ($(KERNEL),)
PAYLOAD_STREAM := $(P)/kernel.lzma
$(PAYLOAD_STREAM): $(KERNEL)
	@mkdir -p $(@D)
	lzma_alone e $< $@.tmp $(LZMA_ALONE_FLAGS) >/dev/null && mv $@.tmp $@
else ifneq ($(PAYLOAD),)
PAYLOAD_STREAM := $(PAYLOAD)
else
PAYLOAD_STREAM := $(P)/demo_kernel.lzma
$(P)/demo_kernel.bin:
	@mkdir -p $(@D)
	printf 'demo' > $@
$(PAYLOAD_STREAM): $(P)/demo_kernel.bin
	lzma_alone e $< $@.tmp $(LZMA_ALONE_FLAGS) >/dev/null && mv $@.tmp $@
endif

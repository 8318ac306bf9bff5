# Links the raw image at the link address and wraps it into the boot image.
#
# Everything is made in $(T) first; only when mkbootimage.py has accepted the
# payload and the limits are the four results published to $(BUILD) together,
# so a refused build leaves the previous image, its map and its raw image as
# they were.  Every step writes a temporary file and renames it: an interrupted
# step leaves nothing that a later make would take as up to date.
IMAGE_FILES := loader.link.elf loader.bin loader.map

$(T)/loader.link.elf: $(T)/loader.ld $(TARGET_OBJS) $(T)/payload.o
	$(call link,--gc-sections)

$(T)/loader.bin: $(T)/loader.link.elf
	$(call raw_binary)

# The simulator's map: `symbol 0xADDRESS`, one a line, sorted by name.  nm
# shows 32-bit MIPS addresses sign-extended to 64 bits: keep the low 8 digits.
$(T)/loader.map: $(T)/loader.link.elf
	$(call step,MAP)
	$(Q)$(NM_T) $< | awk '$$3 ~ /^(__|payload_|decoder_state|kernel_|startup$$|decompress_and_boot$$)/ { print $$3, "0x" substr($$1, length($$1) - 7) }' | LC_ALL=C sort > $@.tmp
	$(Q)mv $@.tmp $@

$(T)/loader.elf: $(T)/loader.bin $(T)/loader.map boot/mkbootimage.py
	$(call step,IMAGE)
	$(Q)$(PYTHON) boot/mkbootimage.py $(T)/loader.bin $(T)/loader.map $@

$(BUILD)/loader.elf $(addprefix $(BUILD)/,$(IMAGE_FILES)) &: $(T)/loader.elf
	$(Q)for f in $(IMAGE_FILES) loader.elf; do cp $(T)/$$f $(BUILD)/$$f.tmp && mv $(BUILD)/$$f.tmp $(BUILD)/$$f || exit 1; done

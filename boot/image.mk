# Links the raw image at the link address and wraps it into the boot image.
$(BUILD)/loader.link.elf: $(T)/loader.ld $(TARGET_OBJS) $(T)/payload.o
	$(LD_T) -nostdlib -static --build-id=none -T $(T)/loader.ld -o $@ $(TARGET_OBJS) $(T)/payload.o

$(BUILD)/loader.bin: $(BUILD)/loader.link.elf
	$(OBJCOPY_T) -O binary $< $@

$(BUILD)/loader.map: $(BUILD)/loader.link.elf
	$(NM_T) $< | awk '$$3 ~ /^(__|payload_|decoder_state|kernel_|startup$$|decompress_and_boot$$)/ { print $$3, "0x" $$1 }' | sort > $@

$(BUILD)/loader.elf: $(BUILD)/loader.bin $(BUILD)/loader.map boot/mkbootimage.py
	$(PYTHON) boot/mkbootimage.py $(BUILD)/loader.bin $(BUILD)/loader.map $@

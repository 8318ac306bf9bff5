/* The payload, byte for byte, right behind the message region. */
    .section .payload, "a"
    .balign 1
    .incbin PAYLOAD_FILE

/* The field of the installer's self-check (selfcheck.h): a note owned "MX" of type 0x4b43
   whose 16 bytes mivo-ship fills. A note, so that the linker puts it in the first
   read-only segment with the other notes, where the program headers find it. */
	.section .note.mx.check,"a",@note
	.balign 4
	.long 3
	.long 16
	.long 0x4b43
	.asciz "MX"
	.balign 4
	.zero 16
	.section .note.GNU-stack,"",@progbits

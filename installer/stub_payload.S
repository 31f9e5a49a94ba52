/* The stub's payload: empty. payload.ld makes .mx_payload the last segment the loader
   maps, and mivo-ship fills it in the file, with no link: the members go where the
   segment starts, and its program header then says where they end. */
	.section .mx_payload,"a",@progbits
	.balign 4
	.globl mx_payload
	.type mx_payload, @object
mx_payload:
	.size mx_payload, 0
	.section .note.GNU-stack,"",@progbits

/*
 * The template checker's bytes, as the build stripped them.  CARRIED_TEMPLATE
 * is the quoted path of that file.
 */
	.section .rodata.carried_template, "a"
	.balign	16
	.globl	carried_template_start
	.globl	carried_template_end
carried_template_start:
	.incbin	CARRIED_TEMPLATE
carried_template_end:

	.section .note.GNU-stack,"",@progbits

/*
 * The template checker variants carries: the stripped checker built for the
 * placeholder answer (BUILD/template/checker), byte for byte, so that
 * `variants stamp` needs no file beside the program.
 *
 * CARRIED_TEMPLATE_PATH is that file's path as an assembler string, quoted
 * and escaped by tools/variants/template/CMakeLists.txt.
 */
	.section .rodata
	.balign	64
	.globl	carried_template
	.type	carried_template, @object
carried_template:
	.incbin	CARRIED_TEMPLATE_PATH
carried_template_end:
	.size	carried_template, carried_template_end - carried_template

	.balign	8
	.globl	carried_template_size
	.type	carried_template_size, @object
carried_template_size:
	.quad	carried_template_end - carried_template
	.size	carried_template_size, 8

	.section .note.GNU-stack,"",@progbits

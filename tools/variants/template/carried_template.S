/*
 * The template checker variants carries: the stripped checker built for the
 * placeholder answer (BUILD/template/checker), byte for byte, so that
 * `variants stamp` needs no file beside the program.
 *
 * Beside it, carried_template_stretches: the stretches of its archive that
 * every stamped checker shares, compressed at build time by
 * carried_stretches (BUILD/template/checker.stretches).
 *
 * CARRIED_TEMPLATE_PATH and CARRIED_STRETCHES_PATH are those files' paths as
 * assembler strings, quoted and escaped by tools/variants/template/CMakeLists.txt.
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

	.balign	8
	.globl	carried_template_stretches
	.type	carried_template_stretches, @object
carried_template_stretches:
	.incbin	CARRIED_STRETCHES_PATH
carried_template_stretches_end:
	.size	carried_template_stretches, carried_template_stretches_end - carried_template_stretches

	.balign	8
	.globl	carried_template_stretches_size
	.type	carried_template_stretches_size, @object
carried_template_stretches_size:
	.quad	carried_template_stretches_end - carried_template_stretches
	.size	carried_template_stretches_size, 8

	.section .note.GNU-stack,"",@progbits

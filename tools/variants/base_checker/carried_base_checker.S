/*
 * The base checker variants carries: the stripped checker built for the
 * placeholder answer (BUILD/base_checker/checker), byte for byte, so that
 * `variants stamp` needs no file beside the program.
 *
 * Beside it, carried_base_checker_stretches: the stretches of its archive that
 * every stamped checker shares, compressed at build time by
 * carried_stretches (BUILD/base_checker/checker.stretches).
 *
 * And carried_base_checker_sha256: its SHA-256, 64 hex digits, written by
 * carried_stretches too (BUILD/base_checker/checker.sha256).
 *
 * CARRIED_BASE_CHECKER_PATH, CARRIED_STRETCHES_PATH and CARRIED_DIGEST_PATH
 * are those files' paths as assembler strings, quoted and escaped by
 * tools/variants/base_checker/CMakeLists.txt.
 */
	.section .rodata
	.balign	64
	.globl	carried_base_checker
	.type	carried_base_checker, @object
carried_base_checker:
	.incbin	CARRIED_BASE_CHECKER_PATH
carried_base_checker_end:
	.size	carried_base_checker, carried_base_checker_end - carried_base_checker

	.balign	8
	.globl	carried_base_checker_size
	.type	carried_base_checker_size, @object
carried_base_checker_size:
	.quad	carried_base_checker_end - carried_base_checker
	.size	carried_base_checker_size, 8

	.balign	8
	.globl	carried_base_checker_stretches
	.type	carried_base_checker_stretches, @object
carried_base_checker_stretches:
	.incbin	CARRIED_STRETCHES_PATH
carried_base_checker_stretches_end:
	.size	carried_base_checker_stretches, carried_base_checker_stretches_end - carried_base_checker_stretches

	.balign	8
	.globl	carried_base_checker_stretches_size
	.type	carried_base_checker_stretches_size, @object
carried_base_checker_stretches_size:
	.quad	carried_base_checker_stretches_end - carried_base_checker_stretches
	.size	carried_base_checker_stretches_size, 8

	.globl	carried_base_checker_sha256
	.type	carried_base_checker_sha256, @object
carried_base_checker_sha256:
	.incbin	CARRIED_DIGEST_PATH
carried_base_checker_sha256_end:
	.size	carried_base_checker_sha256, carried_base_checker_sha256_end - carried_base_checker_sha256

	.section .note.GNU-stack,"",@progbits

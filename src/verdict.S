/*
 * The gate and the raiser.
 *
 * check_answer compares the lead and tail of the answer with immediate
 * bytes, loads the four body words into r12..r15 and calls raise_verdict,
 * which throws the int 1.  raise_verdict's frame description carries the
 * verdict rule: a DW_CFA_val_expression for r12 over r12..r15.  While the
 * unwinder walks out of raise_verdict it computes the caller's r12 from the
 * rule, and since neither routine saves r12 that value reaches main's handler.
 *
 * Neither routine saves or restores r12..r15, and raise_verdict does not
 * touch them at all: the rule must see exactly the words check_answer staged.
 *
 * verdict_constants.inc, written by gen_verdict_rule, holds the gate bytes
 * (GATE_BYTE_n for answer position n), where the lead, the tail and the words
 * W1..W4 lie (LEAD_OFFSET, TAIL_OFFSET, W1_OFFSET..W4_OFFSET, from
 * model/answer_layout.h) and the rule (VERDICT_RULE).
 */
#include "verdict_constants.inc"

#define LEAD(i)	(LEAD_OFFSET + (i))
#define TAIL(i)	(TAIL_OFFSET + (i))

	.text

/* void check_answer(const char *answer) */
	.globl	check_answer
	.type	check_answer, @function
check_answer:
	.cfi_startproc
	push	%rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	mov	%rsp, %rbp
	.cfi_def_cfa_register %rbp
	cmpb	$GATE_BYTE_0, LEAD(0)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_1, LEAD(1)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_2, LEAD(2)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_3, LEAD(3)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_4, LEAD(4)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_41, TAIL(4)(%rdi)	/* the tail from its last byte on */
	jne	1f
	cmpb	$GATE_BYTE_40, TAIL(3)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_39, TAIL(2)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_38, TAIL(1)(%rdi)
	jne	1f
	cmpb	$GATE_BYTE_37, TAIL(0)(%rdi)
	jne	1f
	mov	W4_OFFSET(%rdi), %r15
	mov	W3_OFFSET(%rdi), %r14
	mov	W2_OFFSET(%rdi), %r13
	mov	W1_OFFSET(%rdi), %r12
	call	raise_verdict			/* does not return */
1:	pop	%rbp
	.cfi_def_cfa %rsp, 8
	ret
	.cfi_endproc
	.size	check_answer, .-check_answer

/* [[noreturn]] void raise_verdict(void): throw 1 */
	.globl	raise_verdict
	.type	raise_verdict, @function
raise_verdict:
	.cfi_startproc
	push	%rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	mov	%rsp, %rbp
	.cfi_def_cfa_register %rbp
	VERDICT_RULE				/* in force up to the raising call */
	mov	$4, %edi			/* sizeof(int) */
	call	__cxa_allocate_exception@PLT
	movl	$1, (%rax)			/* the verdict code */
	mov	%rax, %rdi
	mov	_ZTIi@GOTPCREL(%rip), %rsi	/* typeid(int) */
	xor	%edx, %edx			/* no destructor */
	call	__cxa_throw@PLT
	.cfi_endproc
	.size	raise_verdict, .-raise_verdict

	.section .note.GNU-stack,"",@progbits

/*
 * tambroGuardedCall(GuardedCall* call): calls call->fn(call->arg) from a frame
 * that carries tambroFaultFrameHandler as its exception handler in the
 * function table, so that an exception raised in fn is offered to the handler
 * after the handlers of fn's own frames. The frame keeps `call` at offset 32
 * from its establisher frame (the stack pointer after the prologue), where
 * the handler finds it.
 *
 * GuardedCall (fault_guard_win64.cpp): fn at offset 0, arg at offset 8.
 */
        .text
        .p2align 4
        .globl  tambroGuardedCall
        .def    tambroGuardedCall; .scl 2; .type 32; .endef
        .seh_proc tambroGuardedCall
tambroGuardedCall:
        /* 32 bytes of home space for fn, 8 for `call`, 16 to keep rsp aligned */
        subq    $56, %rsp
        .seh_stackalloc 56
        .seh_endprologue
        .seh_handler tambroFaultFrameHandler, @except
        movq    %rcx, 32(%rsp)
        movq    (%rcx), %rax
        movq    8(%rcx), %rcx
        callq   *%rax
        /* The return address must lie inside this function's range. */
        nop
        addq    $56, %rsp
        ret
        .seh_endproc

/*
 * uint32_t stdcallProbe(const void* fn, const uint32_t* args, uint32_t count,
 *                       int32_t* imbalance)                        (cdecl)
 *
 * Pushes count 32-bit arguments (args[0] last, so that it is the first),
 * calls fn as a __stdcall function and returns what it returned in eax. A
 * __stdcall callee pops exactly its arguments; *imbalance receives the stack
 * pointer after the call minus the one before the pushes: 0 when the callee
 * popped all count * 4 bytes, negative when it popped fewer, positive when
 * more. The stack pointer is restored either way, so a wrong byte count is
 * reported instead of corrupting the caller's frame.
 */
        .text
        .p2align 4
        .globl  _stdcallProbe
        .def    _stdcallProbe; .scl 2; .type 32; .endef
_stdcallProbe:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    12(%ebp), %esi
        movl    16(%ebp), %ecx
        /* edi survives the call: a __stdcall callee preserves it */
        movl    %esp, %edi
1:      testl   %ecx, %ecx
        jz      2f
        decl    %ecx
        pushl   (%esi,%ecx,4)
        jmp     1b
2:      call    *8(%ebp)
        movl    %esp, %ecx
        subl    %edi, %ecx
        movl    20(%ebp), %edx
        movl    %ecx, (%edx)
        movl    %edi, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

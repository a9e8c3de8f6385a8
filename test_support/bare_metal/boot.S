/* A multiboot image's entry, for tests of vector code on an emulated CPU: from the 32-bit
   protected mode the boot loader leaves, it maps the first 4 GiB one to one but for the
   page at 0, enters long mode, turns on the SSE, AVX and AVX-512 register state and calls
   bare_metal_main() with the boot loader's information. Also the entries of the processor's
   exceptions, which the runtime's interrupt table points at. */
    .set MB_MAGIC, 0x1BADB002
    .set MB_FLAGS, 0x00010000          /* load addresses given below (a.out kludge) */
    .section .multiboot, "a"
    .align 4
mb_header:
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)
    .long mb_header                    /* header_addr */
    .long __load_start                 /* load_addr */
    .long __load_end                   /* load_end_addr */
    .long __bss_end                    /* bss_end_addr */
    .long start32                      /* entry_addr */

    .section .text32, "ax"
    .code32
    .globl start32
start32:
    cli
    mov $stack_top, %esp
    mov %ebx, %esi                     /* the multiboot information, kept for bare_metal_main */
    /* page tables: PML4[0] -> PDPT, PDPT[0..3] -> PD0..3, 2 MiB pages, 4 GiB identity */
    mov $pdpt, %eax
    or $3, %eax
    mov %eax, pml4
    mov $0, %ecx
1:  mov %ecx, %eax
    shl $12, %eax
    add $pd, %eax
    or $3, %eax
    mov %eax, pdpt(,%ecx,8)
    inc %ecx
    cmp $4, %ecx
    jne 1b
    mov $0, %ecx
2:  mov %ecx, %eax
    shl $21, %eax
    or $0x83, %eax
    mov %eax, pd(,%ecx,8)
    mov %ecx, %eax
    shr $11, %eax
    mov %eax, pd+4(,%ecx,8)
    inc %ecx
    cmp $2048, %ecx
    jne 2b
    /* the first 2 MiB in 4 KiB pages instead, all but page 0, so that a null pointer faults */
    mov $pt, %eax
    or $3, %eax
    mov %eax, pd
    mov $1, %ecx
3:  mov %ecx, %eax
    shl $12, %eax
    or $3, %eax
    mov %eax, pt(,%ecx,8)
    inc %ecx
    cmp $512, %ecx
    jne 3b
    mov $pml4, %eax
    mov %eax, %cr3
    mov %cr4, %eax
    or $(1 << 5), %eax                 /* PAE */
    mov %eax, %cr4
    mov $0xC0000080, %ecx              /* EFER.LME */
    rdmsr
    or $(1 << 8), %eax
    wrmsr
    mov %cr0, %eax
    or $0x80000001, %eax               /* PG | PE */
    mov %eax, %cr0
    lgdt gdt_pointer
    ljmp $0x08, $start64

    .code64
start64:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $stack_top, %rsp
    mov %cr0, %rax
    and $~(1 << 2), %rax               /* EM off */
    or $(1 << 1), %rax                 /* MP on */
    mov %rax, %cr0
    mov %cr4, %rax
    or $((1 << 9) | (1 << 10) | (1 << 18)), %rax   /* OSFXSR, OSXMMEXCPT, OSXSAVE */
    mov %rax, %cr4
    xor %ecx, %ecx
    mov $0xE7, %eax                    /* x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM */
    xor %edx, %edx
    xsetbv
    mov %esi, %edi                     /* zero-extended: the multiboot information */
    call bare_metal_main
4:  hlt                                /* it reports on the serial port */
    jmp 4b

    .section .text
/* One entry per exception vector: it pushes a zero where the processor pushes no error
   code, then the vector, so that every exception reaches fault_common with the same frame. */
    .macro fault_entry vector
fault_entry_\vector:
    /* the vectors for which the processor pushes an error code */
    .if (\vector == 8) || (\vector >= 10 && \vector <= 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
    .else
    push $0
    .endif
    push $\vector
    jmp fault_common
    .endm

    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    fault_entry \vector
    .endr

/* bare_metal_fault(vector, error code, address of the faulting instruction, CR2), which
   reports and stops the machine. */
fault_common:
    mov (%rsp), %rdi
    mov 8(%rsp), %rsi
    mov 16(%rsp), %rdx
    mov %cr2, %rcx
    and $-16, %rsp
    call bare_metal_fault
5:  hlt
    jmp 5b

    .section .rodata
    .align 8
    .globl bare_metal_fault_entries
bare_metal_fault_entries:
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .quad fault_entry_\vector
    .endr

    .section .data
    .align 8
gdt:
    .quad 0
    .quad 0x00209A0000000000           /* 64-bit code */
    .quad 0x0000920000000000           /* data */
gdt_pointer:
    .word gdt_pointer - gdt - 1
    .long gdt

    .section .note.GNU-stack, "", @progbits

    .section .bss
    .align 4096
pml4: .skip 4096
pdpt: .skip 4096
pd:   .skip 4096 * 4
pt:   .skip 4096
    .skip 1 << 20
stack_top:

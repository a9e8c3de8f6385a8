/* A multiboot image's entry, for tests of vector code on an emulated CPU: from the 32-bit
   protected mode the boot loader leaves, it maps the first 4 GiB one to one, enters long
   mode, turns on the SSE, AVX and AVX-512 register state and calls bare_metal_main(). */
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
    call bare_metal_main
3:  hlt                                /* it reports on the serial port */
    jmp 3b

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
    .skip 1 << 20
stack_top:

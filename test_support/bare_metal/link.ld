/* Lays a bare-metal test out as one image loaded at 1 MiB, the multiboot header first. */
ENTRY(start32)
SECTIONS {
  . = 1M;
  __load_start = .;
  .multiboot : { *(.multiboot) }
  .text32 : { *(.text32) }
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  .init_array : { *(.init_array*) }
  .data : { *(.data*) }
  __load_end = .;
  .bss : { *(.bss*) *(COMMON) }
  __bss_end = .;
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}

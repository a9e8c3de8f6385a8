/* Lays a bare-metal test out as one image loaded at 1 MiB, the multiboot header first. */
ENTRY(start32)
SECTIONS {
  . = 1M;
  __load_start = .;
  .multiboot : { *(.multiboot) }
  .text32 : { *(.text32) }
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  /* The static constructors, which the runtime calls in this order: by priority, then the
     rest in link order. */
  .init_array : {
    bare_metal_init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    bare_metal_init_array_end = .;
  }
  .data : { *(.data*) }
  __load_end = .;
  .bss : { *(.bss*) *(COMMON) }
  __bss_end = .;
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}

/* SiWx917 application core: one image in flash, part of it copied to RAM at
 * reset. RAM from address 0: data and RAM-resident code, zero-initialised
 * data, the heap region, the 512-byte main stack ending at 0x4FC00, then the
 * 1 KB DMA descriptor table. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08212000, LENGTH = 0x001DE000
  RAM   (rwx) : ORIGIN = 0x00000000, LENGTH = 0x0004FC00
  UDMA  (rw)  : ORIGIN = 0x0004FC00, LENGTH = 0x00000400
}

__main_stack_size = 0x200;
__stack_top = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .text :
  {
    KEEP(*(.isr_vector))
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __fini_array_start = .;
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  /* Nothing lives at address 0: a call through a null pointer or a read of
   * one must never find code or data there. */
  .null_guard (NOLOAD) : { . = . + 16; } > RAM

  .data :
  {
    . = ALIGN(4);
    __data_start__ = .;
    *(.ramfunc .ramfunc.*)
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > RAM AT > FLASH
  __etext = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start__ = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM

  /* Everything between the end of bss and the main stack is the heap. */
  . = ALIGN(8);
  __heap_start__ = .;
  __heap_end__ = __stack_top - __main_stack_size;
  ASSERT(__heap_end__ >= __heap_start__, "RAM image overlaps the main stack")

  .udma_addr0 (NOLOAD) : { KEEP(*(.udma_addr0)) } > UDMA
}

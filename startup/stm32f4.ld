/* STM32F405/407: 1 MB flash, 112 KB main SRAM + 16 KB auxiliary SRAM, 64 KB core-coupled RAM. */

MEMORY
{
  MFlash1024  (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  Ram112      (rwx) : ORIGIN = 0x20000000, LENGTH = 112K
  PeriphRam16 (rwx) : ORIGIN = 0x2001C000, LENGTH = 16K
  Ram64       (rw)  : ORIGIN = 0x10000000, LENGTH = 64K
}

__top_MFlash1024  = ORIGIN(MFlash1024) + LENGTH(MFlash1024);
__top_Ram112      = ORIGIN(Ram112) + LENGTH(Ram112);
__top_PeriphRam16 = ORIGIN(PeriphRam16) + LENGTH(PeriphRam16);
__top_Ram64       = ORIGIN(Ram64) + LENGTH(Ram64);

/* One stack, from the top of main SRAM down towards .bss. */
_vStackTop = __top_Ram112;

/* No fini array: nothing is destroyed, since main never returns. */
__fini_array_start = 0;
__fini_array_end = 0;

ENTRY(ResetISR)

SECTIONS
{
  .text : ALIGN(4)
  {
    FILL(0xFF)
    KEEP(*(.isr_vector))

    /* Section tables, read by ResetISR: one entry per RAM region, main SRAM first. */
    . = ALIGN(4);
    __section_table_start = .;
    __data_section_table = .;
    LONG(LOADADDR(.data));       LONG(ADDR(.data));       LONG(SIZEOF(.data));
    LONG(LOADADDR(.data_RAM2));  LONG(ADDR(.data_RAM2));  LONG(SIZEOF(.data_RAM2));
    LONG(LOADADDR(.data_RAM3));  LONG(ADDR(.data_RAM3));  LONG(SIZEOF(.data_RAM3));
    __data_section_table_end = .;
    __bss_section_table = .;
    LONG(ADDR(.bss));            LONG(SIZEOF(.bss));
    LONG(ADDR(.bss_RAM2));       LONG(SIZEOF(.bss_RAM2));
    LONG(ADDR(.bss_RAM3));       LONG(SIZEOF(.bss_RAM3));
    __bss_section_table_end = .;
    __section_table_end = .;

    KEEP(*(.after_vectors*))
    *(.text*)
    *(.rodata .rodata.* .constdata .constdata.*)
    . = ALIGN(4);
  } > MFlash1024

  .init_arrays : ALIGN(4)
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > MFlash1024

  .ARM.extab : ALIGN(4)
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > MFlash1024

  .ARM.exidx : ALIGN(4)
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > MFlash1024

  _etext = .;

  /* Initialised data of the auxiliary SRAM and the core-coupled RAM: empty, but kept in the tables. */
  .data_RAM2 : ALIGN(4)
  {
    *(.ramfunc.$RAM2 .ramfunc.$PeriphRam16)
    *(.data.$RAM2* .data.$PeriphRam16*)
    . = ALIGN(4);
  } > PeriphRam16 AT> MFlash1024

  .data_RAM3 : ALIGN(4)
  {
    *(.data.$RAM3* .data.$Ram64*)
    . = ALIGN(4);
  } > Ram64 AT> MFlash1024

  .data : ALIGN(4)
  {
    _data = .;
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > Ram112 AT> MFlash1024

  .bss_RAM2 (NOLOAD) : ALIGN(4)
  {
    *(.bss.$RAM2* .bss.$PeriphRam16*)
    . = ALIGN(4);
  } > PeriphRam16

  .bss_RAM3 (NOLOAD) : ALIGN(4)
  {
    *(.bss.$RAM3* .bss.$Ram64*)
    . = ALIGN(4);
  } > Ram64

  .bss (NOLOAD) : ALIGN(4)
  {
    _bss = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    PROVIDE(end = .);
  } > Ram112

  /DISCARD/ : { *(.fini_array*) }
}

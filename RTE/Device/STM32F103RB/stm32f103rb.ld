/* Memory map of the STM32F103RB image.
 *
 * The stack sits at the bottom of SRAM, below the static data: an overflow then runs off the start
 * of SRAM into unmapped space and faults, instead of silently overwriting the variables. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

STACK_SIZE = 0x400;

SECTIONS
{
    /* The core reads the stack pointer and the reset vector from the first two words of flash. */
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab :
    {
        *(.ARM.extab .ARM.extab.*)
    } > FLASH

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx .ARM.exidx.*)
        __exidx_end = .;
    } > FLASH

    /* Walked by the reset handler; empty unless some static object needs a constructor. */
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(.preinit_array))
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    .stack (NOLOAD) : ALIGN(8)
    {
        _sstack = .;
        . = . + STACK_SIZE;
        _estack = .;
    } > RAM

    /* Copied from flash by the reset handler. */
    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    /* Zeroed by the reset handler. */
    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    /* The start-up sets up no thread pointer: thread-local data (errno in some C libraries)
     * would be reached through nothing. Collected here only to be refused below. */
    .tdata : { *(.tdata .tdata.*) } > RAM AT > FLASH
    .tbss : { *(.tbss .tbss.*) } > RAM

    /* The firmware never returns from main and has no heap: nothing of this is ever run. */
    /DISCARD/ :
    {
        *(.fini_array .fini_array.*)
        *(.init .fini)
    }
}

/* No heap: no symbol marks where one would start. picolibc's allocator then fails to link;
 * newlib-nano's is replaced by stubs that always fail (newlib_no_heap.cpp). */
ASSERT(SIZEOF(.tdata) + SIZEOF(.tbss) == 0, "thread-local data needs a start-up that sets it up")
ASSERT(_ebss <= ORIGIN(RAM) + LENGTH(RAM), "static data and stack overflow the SRAM")

@ The seed ELF of the image corpora (corpus/image/tiny.elf, corpus/image_check/tiny.elf):
@   arm-none-eabi-as -mcpu=cortex-m3 tiny_image.s -o tiny.o
@   arm-none-eabi-ld -n -T tiny_image.ld tiny.o -o tiny.elf
@ A vector table, a loop, a weak default handler, a .data word and a 1 KB stack: enough for
@ every check to find something to look at.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .section .isr_vector,"a"
    .word _estack
    .word Reset_Handler
    .rept 57
    .word Default_Handler
    .endr
    .text
    .thumb_func
    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    ldr r0, =counter
1:  ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    b 1b
    .thumb_func
    .weak Default_Handler
    .type Default_Handler, %function
Default_Handler:
    b .
    .global TIM2_IRQHandler
    .thumb_func
    .type TIM2_IRQHandler, %function
TIM2_IRQHandler:
    bx lr
    .data
    .global counter
counter: .word 7
    .section .stack,"aw",%nobits
    .global _sstack
_sstack:
    .space 0x400
    .global _estack
_estack:

// A small program for the core's tests, in Thumb machine code, with its labels. It runs from
// 0x08000100, after a vector table that each test fills in (image() below). Assembled from the
// source kept here with arm-none-eabi-as -mcpu=cortex-m3 and linked with -Ttext=0x08000100.
#ifndef ORVANEL_TESTS_ISS_TINY_PROGRAM_H
#define ORVANEL_TESTS_ISS_TINY_PROGRAM_H

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "iss/image.h"

/*
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text
    .global _start
_start:
@ Foreground that checks, at every block edge, that its registers and flags are what it set.
checker:
    sub sp, #4              @ leaves SP 4 bytes off an 8-byte boundary: frames get realigned
    movs r0, #0
1:  adds r0, #1
    adds r1, r0, #1
    adds r2, r0, #2
    adds r3, r0, #3
    add r12, r0, #4
    add lr, r0, #5
    cmp r0, r0
    b 2f
2:  bne fail
    subs r4, r1, r0
    cmp r4, #1
    bne fail
    subs r4, r2, r0
    cmp r4, #2
    bne fail
    subs r4, r3, r0
    cmp r4, #3
    bne fail
    sub r4, r12, r0
    cmp r4, #4
    bne fail
    sub r4, lr, r0
    cmp r4, #5
    bne fail
    b 1b
fail:
    ldr r5, =0x20000000
    str r0, [r5]
3:  b 3b

@ Changes every register the frame saves, and the flags; counts its runs at 0x20000004.
clobber:
    ldr r0, =0x20000004
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    movs r2, #0x77
    mov r3, r2
    mov r12, r2
    bx lr

@ Masks with PRIMASK (r6 = 0) or BASEPRI = r6, waits for a word at 0x20000008, unmasks, spins.
masked:
    cbz r6, 1f
    msr basepri, r6
    b 2f
1:  cpsid i
2:  ldr r5, =0x20000008
3:  ldr r1, [r5]
    cmp r1, #0
    beq 3b
    cpsie i
    movs r6, #0
    msr basepri, r6
4:  b 4b

@ Two handlers that log their steps as characters from 0x20000010; the first pends line 11.
nest_main:
    ldr r1, =0x2000000C
    ldr r2, =0x20000010
    str r2, [r1]
1:  b 1b
handler_a:
    push {lr}
    movs r0, #'A'
    bl log_char
    ldr r1, =0xE000E200
    movs r2, #1
    lsls r2, #11
    str r2, [r1]
    movs r0, #'a'
    bl log_char
    pop {pc}
handler_b:
    push {lr}
    movs r0, #'B'
    bl log_char
    pop {pc}
log_char:
    ldr r1, =0x2000000C
    ldr r2, [r1]
    strb r0, [r2]
    adds r2, #1
    str r2, [r1]
    bx lr

@ Faults, each after one read of RCC CR so that the report has an access to show.
rcc_read:
    ldr r7, =0x40021000
    ldr r7, [r7]
    bx lr
undefined:
    bl rcc_read
    udf #0
dsp:
    bl rcc_read
    .inst.w 0xfa90f000      @ sadd16 r0, r0, r0: Cortex-M4 only
unmapped_read:
    bl rcc_read
    ldr r0, =0x60000000
    ldr r1, [r0]
unmapped_write:
    bl rcc_read
    ldr r0, =0x60000000
    str r1, [r0]
even_branch:
    bl rcc_read
    ldr r0, =even_target
    bx r0
    .align 2
even_target:
    nop
    nop
overflow:
    bl rcc_read
1:  push {r0-r7}
    b 1b
hard_fault_call:
    bl rcc_read
    ldr r0, =hard_fault + 1
    bx r0
stack_low:                  @ SP just above the stack's bottom, then waits for an interrupt
    bl rcc_read
    ldr r0, =0x20000410
    mov sp, r0
1:  b 1b
read_and_wait:
    bl rcc_read
1:  b 1b

@ Sleeps between interrupts.
sleeper:
1:  wfi
    b 1b
    .ltorg
    .align 2
default_handler:
    b .
hard_fault:
    b .
*/

namespace tiny {

constexpr uint32_t kCode = 0x08000100;

constexpr uint32_t kChecker = 0x08000100;
constexpr uint32_t kFail = 0x0800013E;
constexpr uint32_t kClobber = 0x08000146;
constexpr uint32_t kMasked = 0x08000156;
constexpr uint32_t kNestMain = 0x08000172;
constexpr uint32_t kHandlerA = 0x0800017A;
constexpr uint32_t kHandlerB = 0x08000192;
constexpr uint32_t kLogChar = 0x0800019C;
constexpr uint32_t kRccRead = 0x080001A8;
constexpr uint32_t kUndefined = 0x080001AE;
constexpr uint32_t kDsp = 0x080001B4;
constexpr uint32_t kUnmappedRead = 0x080001BC;
constexpr uint32_t kUnmappedWrite = 0x080001C6;
constexpr uint32_t kEvenBranch = 0x080001D0;
constexpr uint32_t kEvenTarget = 0x080001D8;
constexpr uint32_t kOverflow = 0x080001DC;
constexpr uint32_t kHardFaultCall = 0x080001E4;
constexpr uint32_t kStackLow = 0x080001EC;
constexpr uint32_t kReadAndWait = 0x080001F6;
constexpr uint32_t kSleeper = 0x080001FC;
constexpr uint32_t kDefaultHandler = 0x08000224;
constexpr uint32_t kHardFault = 0x08000226;

constexpr uint16_t kProgram[] = {
    0xB081, 0x2000, 0x3001, 0x1C41, 0x1C82, 0x1CC3, 0xF100, 0x0C04, 0xF100, 0x0E05, 0x4280, 0xE7FF,
    0xD111, 0x1A0C, 0x2C01, 0xD10E, 0x1A14, 0x2C02, 0xD10B, 0x1A1C, 0x2C03, 0xD108, 0xEBAC, 0x0400,
    0x2C04, 0xD104, 0xEBAE, 0x0400, 0x2C05, 0xD100, 0xE7E2, 0xF04F, 0x5500, 0x6028, 0xE7FE, 0x482E,
    0x6801, 0x3101, 0x6001, 0x2277, 0x4613, 0x4694, 0x4770, 0xB116, 0xF386, 0x8811, 0xE000, 0xB672,
    0x4D28, 0x6829, 0x2900, 0xD0FC, 0xB662, 0x2600, 0xF386, 0x8811, 0xE7FE, 0x4925, 0x4A25, 0x600A,
    0xE7FE, 0xB500, 0x2041, 0xF000, 0xF80D, 0x4923, 0x2201, 0x02D2, 0x600A, 0x2061, 0xF000, 0xF806,
    0xBD00, 0xB500, 0x2042, 0xF000, 0xF801, 0xBD00, 0x491A, 0x680A, 0x7010, 0x3201, 0x600A, 0x4770,
    0x4F1A, 0x683F, 0x4770, 0xF7FF, 0xFFFB, 0xDE00, 0xF7FF, 0xFFF8, 0xFA90, 0xF000, 0xF7FF, 0xFFF4,
    0xF04F, 0x40C0, 0x6801, 0xF7FF, 0xFFEF, 0xF04F, 0x40C0, 0x6001, 0xF7FF, 0xFFEA, 0x4810, 0x4700,
    0xBF00, 0xBF00, 0xF7FF, 0xFFE4, 0xB4FF, 0xE7FD, 0xF7FF, 0xFFE0, 0x480C, 0x4700, 0xF7FF, 0xFFDC,
    0x480B, 0x4685, 0xE7FE, 0xF7FF, 0xFFD7, 0xE7FE, 0xBF30, 0xE7FD, 0x0004, 0x2000, 0x0008, 0x2000,
    0x000C, 0x2000, 0x0010, 0x2000, 0xE200, 0xE000, 0x1000, 0x4002, 0x01D8, 0x0800, 0x0227, 0x0800,
    0x0410, 0x2000, 0xE7FE, 0xE7FE,
};

// Vector table in front of the program: the stack top, the entry, every other vector on the
// default handler (a "b ."), HardFault on its own one, and the interrupt handlers given.
inline iss::Image image(uint32_t entry, const std::map<int, uint32_t> &handlers = {},
                        uint32_t stack_top = 0x20000800) {
    std::vector<uint8_t> bytes(kCode - 0x08000000 + sizeof kProgram);
    auto put = [&bytes](unsigned vector, uint32_t value) {
        std::memcpy(&bytes[4 * vector], &value, 4);
    };
    for (unsigned v = 2; v < 16 + 43; ++v)
        put(v, kDefaultHandler | 1);
    put(0, stack_top);
    put(1, entry | 1);
    put(3, kHardFault | 1);
    for (const auto &[line, handler] : handlers)
        put(16 + line, handler | 1);
    std::memcpy(&bytes[kCode - 0x08000000], kProgram, sizeof kProgram);
    // The stack's bottom is 1 KB under its top, as in the firmware.
    return iss::Image::from_bytes(0x08000000, std::move(bytes),
                                  {{"_sstack", {stack_top - 0x400, 0}},
                                   {"_estack", {stack_top, 0}},
                                   {"Default_Handler", {kDefaultHandler, 2}},
                                   {"HardFault_Handler", {kHardFault, 2}}});
}

}  // namespace tiny

#endif

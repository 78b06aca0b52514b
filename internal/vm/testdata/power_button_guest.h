// Tests: a guest that powers off when the ACPI power button is pressed.
#pragma once

#include <string>

namespace vm::testing {

// A boot sector that honours the ACPI power button of q35's ICH9: it finds
// PMBASE in the LPC bridge's config space (00:1f.0, register 0x40), sets
// PWRBTN_EN, polls PWRBTN_STS and then asks for soft-off (SLP_EN, type 0).
// QEMU drops a press while PWRBTN_EN is clear, so tests press only once the
// button is armed: the instruction pointer is in the armed range below, or
// the display has switched to VGA mode 0x13, which the sector does right
// after arming (QEMU's VNC server then shows 640x400).
inline constexpr unsigned char kPowerButtonBootSector[] = {
    0xfa,                                // cli
    0x31, 0xc0,                          // xor ax, ax
    0x8e, 0xd8,                          // mov ds, ax
    0x8e, 0xd0,                          // mov ss, ax
    0xbc, 0x00, 0x7c,                    // mov sp, 0x7c00
    0x66, 0xb8, 0x40, 0xf8, 0x00, 0x80,  // mov eax, 0x8000f840   ; bus 0, dev 0x1f, fn 0, reg 0x40
    0xba, 0xf8, 0x0c,                    // mov dx, 0xcf8
    0x66, 0xef,                          // out dx, eax
    0xba, 0xfc, 0x0c,                    // mov dx, 0xcfc
    0x66, 0xed,                          // in eax, dx
    0x83, 0xe0, 0x80,                    // and ax, 0xff80        ; PMBASE
    0x89, 0xc3,                          // mov bx, ax
    0x8d, 0x57, 0x02,                    // lea dx, [bx+2]        ; PM1_EN
    0xb8, 0x00, 0x01,                    // mov ax, 0x0100        ; PWRBTN_EN
    0xef,                                // out dx, ax
    0x89, 0xda,                          // mov dx, bx            ; PM1_STS
    0xef,                                // out dx, ax            ; clear PWRBTN_STS
    0x53,                                // push bx
    0xb8, 0x13, 0x00,                    // mov ax, 0x0013        ; VGA mode 0x13: armed
    0xcd, 0x10,                          // int 0x10
    0x5b,                                // pop bx
    0x89, 0xda,                          // mov dx, bx            ; PM1_STS
    0xed,                                // poll: in ax, dx
    0xa9, 0x00, 0x01,                    // test ax, 0x0100
    0x74, 0xfa,                          // jz poll
    0x8d, 0x57, 0x04,                    // lea dx, [bx+4]        ; PM1_CNT
    0xb8, 0x00, 0x20,                    // mov ax, 0x2000        ; SLP_EN, SLP_TYP 0
    0xef,                                // out dx, ax
    0xeb, 0xfe,                          // jmp $
};

// Instruction pointers from just after PWRBTN_EN is set to the end of the
// poll loop (the sector runs at 0000:7c00).
inline constexpr unsigned kPowerButtonArmedFirst = 0x7c26;
inline constexpr unsigned kPowerButtonArmedLast = 0x7c37;
// The display size once the sector has switched to mode 0x13.
inline constexpr int kPowerButtonArmedWidth = 640;
inline constexpr int kPowerButtonArmedHeight = 400;

// The boot sector padded to a 1 MiB raw disk image.
inline std::string powerButtonDiskImage() {
  std::string raw(reinterpret_cast<const char*>(kPowerButtonBootSector), sizeof kPowerButtonBootSector);
  raw.resize(510, '\0');
  raw += "\x55\xaa";
  raw.resize(1 << 20, '\0');
  return raw;
}

}  // namespace vm::testing

# Helpers of the live mode's probes (live_probes.cpp) for game code whose outcome its caller cannot see.
        .intel_syntax noprefix
        .text

# int LiveMenuFramegen(void): one pass of the menu frame generation code (framerate.S) with a menu open;
# 1 when it generated a frame, else 0. GameMenuFramegen sets r8d to GameGenerateFrame's 1 on that path
# only and leaves r8 alone otherwise; the frame counter itself is shared by every thread.
        .globl LiveMenuFramegen
LiveMenuFramegen:
        sub rsp, 0x28
        xor r8d, r8d
        mov ecx, 1                          # a menu is open
        call GameMenuFramegen
        mov eax, r8d
        add rsp, 0x28
        ret

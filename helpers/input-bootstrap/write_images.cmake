# Writes the assembler unit that carries the two helper programs' bytes.
file(WRITE "${OUT}" "\t.section .rodata\n\t.balign 16\n\
\t.globl torvex_collector_image_start\ntorvex_collector_image_start:\n\t.incbin \"${COLLECTOR}\"\n\
\t.globl torvex_collector_image_end\ntorvex_collector_image_end:\n\t.balign 16\n\
\t.globl torvex_maintenance_image_start\ntorvex_maintenance_image_start:\n\t.incbin \"${MAINTENANCE}\"\n\
\t.globl torvex_maintenance_image_end\ntorvex_maintenance_image_end:\n\
\t.section .note.GNU-stack,\"\",@progbits\n")

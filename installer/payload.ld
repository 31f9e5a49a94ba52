/* Puts the payload after the program's data and bss, on a page of its own and so in a
   read-only segment of its own, the last that the loader maps. Everything the C library
   and the loader need then lies before it in the file, and a file cut short in the
   payload still starts. */
SECTIONS
{
  .mx_payload ALIGN(CONSTANT(MAXPAGESIZE)) : { KEEP(*(.mx_payload)) }
}
INSERT AFTER .bss;

/* Puts the payload after the program's data and bss, on a page of its own and so in a
   read-only segment of its own, the last that the loader maps. Everything the C library
   and the loader need then lies before it in the file, and a file cut short in the
   payload still starts. In the stub the section is empty, and its segment too; mivo-ship
   fills both in the file, so that the installer is never linked again. */
SECTIONS
{
  .mx_payload ALIGN(CONSTANT(MAXPAGESIZE)) : { KEEP(*(.mx_payload)) }
}
INSERT AFTER .bss;

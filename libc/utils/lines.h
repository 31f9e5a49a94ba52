#ifndef MX_LIBC_UTILS_LINES_H
#define MX_LIBC_UTILS_LINES_H
// A line array is one heap block of pointer-sized slots: slot 0 holds the capacity N,
// slots 1..k the entries (never null, no gaps), the rest null. The null pointer is the
// empty array. The array never owns its entries: whoever removes them says, through a
// freep function, whether they are released.

// ---- line arrays ----

// ---- command splitting and quoting ----

#endif

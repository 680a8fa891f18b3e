"""Physical and numerical constants shared by the whole package, each written once.

The proton's gyromagnetic ratio over 2 pi, 42.58 MHz/T, turns a chemical shift in ppm at a field B0 (T) into a
frequency offset in Hz: f = 42.58 B0 ppm. `TWO_PI` is the 2 pi of every phase exp(i 2 pi f t) in numpy;
`FITTER_TWO_PI` the rounded value 6.2831853 that the library's complex fitter works with (about 1e-9 relative
in every angle: it matters only to the bit-exact checks of that fitter). The capacities are those of the
library's records: 32 echo times and 32 fat peaks per record, element counts in signed 32-bit integers.
"""

import math

GYROMAGNETIC_RATIO_MHZ_PER_T = 42.58
TWO_PI = 2 * math.pi
FITTER_TWO_PI = 6.2831853

MAX_ECHOES = 32
MAX_FAT_PEAKS = 32
#: The largest per-echo stack nx*ny*n_echoes of doubles that the records' 32-bit counts address.
MAX_STACK_ELEMENTS = 2**31 - 1
INT32_MAX = 2**31 - 1
#: Threads of one library call at most (the entry points refuse more).
MAX_THREADS = 256

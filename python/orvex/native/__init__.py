"""The ctypes binding of liborvex.so (`orvex.native.binding`) and the conversion of numpy arrays into the
library's memory layout (`orvex.native.records`). Importing `orvex.native.binding` checks the processor for
AVX2 and FMA; the library itself is loaded at the first call."""

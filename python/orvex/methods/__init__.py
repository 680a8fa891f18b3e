"""The methods: whole-image separation (`separation`, with its options in `options`, its masks in `masking`
and the preparation of a slice's stacks in `preparation`), the per-pixel fits (`fitting`), coil combination
(`coils`), the array layouts and the slice-by-slice thread pool (`volumes`) and the sense of precession of a
volume (`sense`)."""

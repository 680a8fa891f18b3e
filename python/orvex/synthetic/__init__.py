"""Synthetic data with known truth: the phantom slices (`phantom`) and the hard cases of whole-image
separation (`hard_cases`: field-map wraps, jumps at dark boundaries, pure fat beside pure water), the slices
of the tissue mask (`mask_cases`: dark tissue over structured backgrounds), generated with the signal model
of `orvex.core.model` alone."""

"""How far to trust a result: the one noise estimate (`noise`), the Cramer-Rao sd maps (`uncertainty`), the
swap risk (`swap_risk`), the sense of precession from the data (`precession`, over the single-voxel residual
curves of `residual_curve`), the per-slice quality maps (`maps`) and the figures of a result (`summary`,
numpy only). The modules that call the library import `orvex.native`; `summary` does not."""

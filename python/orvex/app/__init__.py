"""The commands: the `orvex` command line (`cli`), cohorts on a Dask cluster (`batch`) and the demo
(`demo`)."""

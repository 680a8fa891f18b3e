"""The package's value types and physics, in numpy alone: the acquisition and fat spectra, the signal model and
its constants, the result and the account of a whole-image solve, the argument checks and the one iterator
over blocks of rows. Nothing here loads liborvex.so, so the files layer (`orvex.io`) and these types work on
any processor."""

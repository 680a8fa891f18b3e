"""The development data beside the project (a clone does not carry them): the real ISMRM 2012 case 17 with
its reference fat fraction and the real 16-echo bipolar phantom. Tests that read them skip when absent."""

from pathlib import Path

SHARED_DATA = Path(__file__).resolve().parents[3] / "shared" / "data"
CASE_17 = SHARED_DATA / "ismrm2012_case17.mat"
BIPOLAR_PHANTOM = SHARED_DATA / "phantom_16echo_bipolar.mat"

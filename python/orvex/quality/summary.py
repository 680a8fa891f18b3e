"""Figures of a result for a person or a cohort table, from its quality maps (numpy only, so that the
writer of result directories can record them without the library)."""

from __future__ import annotations

import numpy as np

MAP_NAMES = ("pdff_sd", "r2star_sd", "fieldmap_sd", "swap_risk")
#: A voxel is at risk of a water-fat swap when its swap risk reaches this.
AT_RISK = 0.5
#: Tissue, for the share at risk: voxels whose fat fraction the data measure to this sd (points) or better.
#: The mask also keeps voxels of little more than noise (air beside the body, the rim of an organ), whose
#: species the data cannot tell and whose swap risk is therefore 1/2; counted, they would make the share
#: measure how much air the mask kept rather than how much tissue may be swapped.
TISSUE_PDFF_SD = 10.0


def summary(result) -> dict:
    """Figures of a result for a person or a cohort table: the share of the tissue at risk of a swap
    (`AT_RISK`; tissue: the estimated voxels whose PDFF sd is at most `TISSUE_PDFF_SD`, all of them when the
    result has no PDFF sd), the median sd of PDFF (points), R2* (1/s) and field map (Hz) over the estimated
    voxels, the precession decision's note, the bipolar correction removed (`orvex.methods.bipolar`) and the
    result's notes (what it does not hold and why); None for what the result lacks."""
    inside = np.asarray(result.mask, dtype=bool)

    def over_mask(name: str):
        values = getattr(result, name, None)
        if values is None:
            return None
        values = np.asarray(values)[inside]
        return values[np.isfinite(values)]

    risk, pdff_sd = getattr(result, "swap_risk", None), getattr(result, "pdff_sd", None)
    tissue = inside if pdff_sd is None else inside & (np.asarray(pdff_sd) <= TISSUE_PDFF_SD)
    if risk is not None:
        risk = np.asarray(risk)[tissue]
        risk = risk[np.isfinite(risk)]
    figures = {"swap_risk_share": None if risk is None or risk.size == 0 else float(np.mean(risk >= AT_RISK))}
    for name in MAP_NAMES[:3]:
        values = over_mask(name)
        figures[f"median_{name}"] = None if values is None or values.size == 0 else float(np.median(values))
    decision = getattr(result, "precession", None)
    figures["precession"] = None if decision is None else decision.as_record()
    correction = getattr(result, "bipolar", None)
    figures["bipolar"] = None if correction is None else correction.as_record()
    figures["notes"] = list(getattr(result, "notes", ()))
    return figures


def summary_lines(result) -> list:
    """`summary` as lines of text."""
    figures = summary(result)
    lines = []
    if figures["precession"] is not None:
        lines.append(figures["precession"]["note"])
    if figures["bipolar"] is not None:
        lines.append(figures["bipolar"]["note"])
    if figures["swap_risk_share"] is not None:
        sense = figures["precession"]
        # The swap risk compares the two minima of each voxel in the sense used; a sense the data contradict
        # swaps the fatty tissue as a whole, which no voxel's margin shows.
        caveat = "" if not sense or not sense["contradicted"] or sense["decided_by_data"] else \
            "; in a sense the data contradict, so the fatty tissue as a whole may be swapped"
        lines.append(f"swap risk: {100 * figures['swap_risk_share']:.1f} % of the tissue at risk "
                     f"(swap_risk >= {AT_RISK}; tissue: PDFF sd <= {TISSUE_PDFF_SD:g} points){caveat}")
    medians = [f"{what} {figures[f'median_{name}']:.2g} {unit}"
               for name, what, unit in (("pdff_sd", "PDFF", "points"), ("r2star_sd", "R2*", "1/s"),
                                        ("fieldmap_sd", "field map", "Hz")) if figures[f"median_{name}"] is not None]
    if medians:
        lines.append("noise sd (median): " + ", ".join(medians))
    lines.extend(figures["notes"])
    solve = solve_line(getattr(result, "solve", ()))
    if solve:
        lines.append(solve)
    return lines


def solve_line(summaries) -> str:
    """One line on how the whole-image solves of a result ended ("" for none): the calls, the voxels solved
    and refused, and how many calls stopped at a cap of sweeps or iterations."""
    if not summaries:
        return ""
    capped = sum(1 for s in summaries if "iteration_cap" in (s.labelling_stop.value, s.coupling_stop.value))
    refused = sum(s.voxels_refused for s in summaries)
    line = (f"solve: {len(summaries)} call(s), {sum(s.voxels_solved for s in summaries)} voxels solved"
            + (f", {refused} refused (not finite)" if refused else ""))
    return line + (f", {capped} stopped at a cap of sweeps or iterations (last iterate kept)" if capped else "")

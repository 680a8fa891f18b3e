"""The cohort QC report: one self-contained HTML page with a row per scan, for a person to look through
before the numbers of a cohort go into statistics.

Each row shows thumbnails of the PDFF (fixed scale 0-100 %), the water magnitude (grey, 0 to the scan's
99.5th percentile) and the swap risk (0-1, fixed) on the middle slice, with a slider over a few other slices
of a volume; the scan's QC figures (share of the tissue at risk of a water-fat swap, median PDFF, R2* and
PDFF sd, the sense of precession and whether the data decided it, how the whole-image solve ended where the
record says) and, for a scan that failed, the message of its failure. Rows sort by risk (the default:
failures first, then the largest share at risk), by name or by median PDFF. A reviewer ticks "reject" (with
a reason) on the scans to leave out; the ticked rows are kept as the text of a tab-separated file
``rejected.tsv`` (columns name and reason) that the page downloads or copies to the clipboard, and that the
next report of the same folder reads back to show those scans rejected.

The page needs nothing from a network: styles and script are inline, images are PNG data URIs, so it opens
offline in any browser and can be mailed or archived as one file. Every text from a record (names, paths,
error messages) is escaped, so a file name holding markup shows as text.

The input is the records of the scans (`orvex.app.batch.read_records`: a result's manifest, or the failure
record), and the result directories beside them for the thumbnails, read with `orvex.io.read_result`, which
checks every file against the manifest: a result that fails the check gets no thumbnails and a note.
"""

from __future__ import annotations

import base64
import html
import io as bytes_io
import json
import math
from datetime import datetime, timezone
from pathlib import Path
from typing import Optional

import numpy as np

from ..io.atomic_text import write_text_atomically

REPORT_NAME = "orvex-report.html"
REJECTED_NAME = "rejected.tsv"
#: Slices shown per scan at most: the middle one and others evenly spread (all of a short volume).
SLICES_SHOWN = 5
#: Thumbnails are reduced by whole steps to at most this many pixels across (PNG size stays small).
THUMBNAIL_PIXELS = 160
#: Share of the tissue at risk of a swap from which a row is marked for attention, and for alarm.
RISK_ATTENTION = 0.01
RISK_ALARM = 0.05
# Colour maps: those of the PNG overview (`orvex.io.plotting`), so that the report and the overview agree.
PDFF_COLORMAP = "inferno"
WATER_COLORMAP = "gray"


def sense_text(decision: Optional[dict]) -> str:
    """The sense of precession used, "(data)" when the data decided it, "(data, overruling the file)" when
    they replaced a file's statement, "(contradicted)" when they favour the other; "" for none."""
    if not decision:
        return ""
    sense = "clockwise" if decision["clockwise"] else "counterclockwise"
    if decision.get("overridden"):
        return f"{sense} (data, overruling the file)"
    if decision["decided_by_data"]:
        return f"{sense} (data)"
    return f"{sense} (contradicted)" if decision["contradicted"] else sense


def solve_text(solve) -> str:
    """How the whole-image solves of a result ended, from its manifest's "solve" entry (one record per
    library call), as `orvex.quality.summary.solve_line` says it without its label; "" for none."""
    from ..core.result import SolveSummary
    from ..quality.summary import solve_line

    try:
        summaries = tuple(SolveSummary.from_record(call) for call in solve or ())
    except (TypeError, ValueError):
        return "not readable in the record"
    return solve_line(summaries).partition(": ")[2]


# ----------------------------------------------------------------------------------------------------------
# Thumbnails


def _png(rgba: np.ndarray) -> str:
    from matplotlib.image import imsave

    buffer = bytes_io.BytesIO()
    imsave(buffer, rgba, format="png")
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def _coloured(plane: np.ndarray, colormap: str, low: float, high: float) -> np.ndarray:
    """RGBA of a map slice in display orientation (x to the right, y upwards), NaN black."""
    from matplotlib import colormaps

    step = max(1, math.ceil(max(plane.shape) / THUMBNAIL_PIXELS))
    plane = plane[::step, ::step].T[::-1]
    scaled = (plane - low) / (high - low) if high > low else np.zeros_like(plane)
    rgba = colormaps[colormap].with_extremes(bad="black")(np.ma.masked_invalid(np.clip(scaled, 0.0, 1.0)))
    return (rgba * 255).round().astype(np.uint8)


def _shown_slices(n_slices: int) -> list:
    """The middle slice and up to SLICES_SHOWN - 1 others spread evenly over the volume, in slice order."""
    middle = n_slices // 2
    spread = np.unique(np.linspace(0, n_slices - 1, min(SLICES_SHOWN, n_slices)).round().astype(int))
    others = [int(index) for index in spread if index != middle][:SLICES_SHOWN - 1]
    return sorted(others + [middle])


def _thumbnails(result) -> dict:
    """{"slices": [z, ...], "middle": position of the middle slice, "pdff"/"water"/"swap_risk": [data URI
    per slice], "water_max": the water scale's top}."""
    from ..io.plotting import QUALITY_PANELS, SHOWN_SIGNAL_SHARE

    def volume(values) -> np.ndarray:
        values = np.asarray(values, dtype=np.float64)
        return values[:, :, None] if values.ndim == 2 else values

    water, fat = volume(np.abs(result.water)), volume(np.abs(result.fat))
    mask = volume(result.mask) != 0
    scale = float(np.percentile(np.concatenate([water[mask], fat[mask]]), 99.5)) if mask.any() else 1.0
    scale = scale if scale > 0 else 1.0
    shown = mask & (water + fat >= SHOWN_SIGNAL_SHARE * scale)
    pdff = np.where(shown, volume(result.pdff), np.nan)
    risk = None if result.swap_risk is None else np.where(shown, volume(result.swap_risk), np.nan)
    slices = _shown_slices(water.shape[2])
    pictures = {"slices": slices, "middle": slices.index(water.shape[2] // 2), "water_max": scale,
                "pdff": [_png(_coloured(pdff[:, :, z], PDFF_COLORMAP, 0.0, 100.0)) for z in slices],
                "water": [_png(_coloured(water[:, :, z], WATER_COLORMAP, 0.0, scale)) for z in slices]}
    if risk is not None:
        colormap = QUALITY_PANELS["swap_risk"][1]
        pictures["swap_risk"] = [_png(_coloured(risk[:, :, z], colormap, 0.0, 1.0)) for z in slices]
    return pictures


def _scale_bar(colormap: str) -> str:
    return _png(_coloured(np.linspace(0.0, 1.0, 128)[:, None].repeat(8, axis=1), colormap, 0.0, 1.0))


# ----------------------------------------------------------------------------------------------------------
# Rows


def _figure(value, scale: float = 1.0, digits: str = ".3g", unit: str = "") -> str:
    if value is None or not math.isfinite(value):
        return "–"
    return f"{value * scale:{digits}}{unit}"


def _row(record: dict, outroot: Path, rejected: dict) -> dict:
    """The data of one row: its cells' text, its sort keys and its thumbnails (or why there are none)."""
    from ..io import ReadError, read_result

    name = record["name"]
    statistics = record.get("statistics") or {}
    quality = record.get("quality") or {}
    figures = {**quality, **statistics}
    pictures, note = None, ""
    if record.get("has_result"):
        try:
            pictures = _thumbnails(read_result(outroot / name)[0])
        except (ReadError, OSError, ValueError) as error:
            note = f"no thumbnails: {' '.join(str(error).split())}"
    failed = record["status"] == "failed"
    if failed and pictures is not None:
        note = "thumbnails of the earlier complete result"
    share = figures.get("swap_risk_share")
    seconds = (record.get("seconds") or {}).get("total")
    return {"name": name, "status": record["status"], "input": record.get("input", ""),
            "error": record.get("error", "") if failed else "", "note": note,
            "shape": " x ".join(map(str, record.get("shape") or [])),
            "share": share, "pdff": figures.get("median_pdff_percent"),
            "cells": {"share": _figure(share, 100.0, ".1f", " %"),
                      "pdff": _figure(figures.get("median_pdff_percent"), 1.0, ".1f", " %"),
                      "r2star": _figure(figures.get("median_r2star_per_s"), 1.0, ".1f", " 1/s"),
                      "pdff_sd": _figure(figures.get("median_pdff_sd"), 1.0, ".2g", " pt"),
                      "sense": sense_text(figures.get("precession")),
                      "solve": solve_text(record.get("solve")),
                      "seconds": _figure(seconds, 1.0, ".1f", " s")},
            "pictures": pictures, "rejected": name in rejected, "reason": rejected.get(name, "")}


def _level(row: dict) -> str:
    if row["status"] == "failed":
        return "failed"
    share = row["share"]
    if share is None:
        return "unknown"
    return "alarm" if share >= RISK_ALARM else "attention" if share >= RISK_ATTENTION else "fine"


def _risk_key(row: dict) -> float:
    """Larger sorts first: failures, then the share at risk; scans without one last."""
    if row["status"] == "failed":
        return 2.0
    return -1.0 if row["share"] is None else row["share"]


def read_rejected(path: Path) -> dict:
    """{name: reason} of a rejected.tsv (header "name<TAB>reason"); empty when there is none. Lines that do
    not parse are left out: the file is a reviewer's, the report only shows it."""
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return {}
    rejected = {}
    for line in lines[1:] if lines and lines[0].split("\t")[0].strip() == "name" else lines:
        cells = line.split("\t")
        if cells[0].strip():
            rejected[cells[0].strip()] = cells[1].strip() if len(cells) > 1 else ""
    return rejected


# ----------------------------------------------------------------------------------------------------------
# The page


def _escape(text) -> str:
    return html.escape(str(text), quote=True)


def _picture_cell(row: dict, kind: str) -> str:
    pictures = row["pictures"]
    if pictures is None or kind not in pictures:
        return '<td class="pic empty">–</td>'
    index = pictures["middle"]
    title = f"{kind}, slice {pictures['slices'][index] + 1}"
    if kind == "water":
        title += f" (scale 0-{pictures['water_max']:.4g} a.u.)"
    return (f'<td class="pic"><img class="thumb" data-kind="{kind}" src="{pictures[kind][index]}" '
            f'alt="{_escape(title)}" title="{_escape(title)}"></td>')


def _slider(row: dict) -> str:
    pictures = row["pictures"]
    if pictures is None or len(pictures["slices"]) < 2:
        slices = "" if pictures is None else f"slice {pictures['slices'][0] + 1}"
        return f'<div class="slice">{slices}</div>'
    count = len(pictures["slices"])
    return (f'<div class="slice"><input type="range" min="0" max="{count - 1}" value="{pictures["middle"]}" '
            f'aria-label="slice"> <span class="slice-label">slice {pictures["slices"][pictures["middle"]] + 1}'
            f"</span></div>")


def _name_cell(row: dict) -> str:
    lines = [f'<div class="scan-name">{_escape(row["name"])}</div>',
             f'<div class="input">{_escape(row["input"])}</div>', f'<div class="shape">{_escape(row["shape"])}</div>',
             _slider(row)]
    return f'<td class="name">{"".join(lines)}</td>'


def _reject_cell(row: dict) -> str:
    checked = " checked" if row["rejected"] else ""
    return (f'<td class="reject"><label><input type="checkbox" class="reject-box"{checked}> reject</label>'
            f'<input type="text" class="reason" placeholder="reason" value="{_escape(row["reason"])}"></td>')


def _figures_cells(row: dict) -> str:
    cells = row["cells"]
    terms = [("PDFF", cells["pdff"]), ("R2*", cells["r2star"]), ("PDFF sd", cells["pdff_sd"]),
             ("precession", cells["sense"]), ("solve", cells["solve"]), ("time", cells["seconds"])]
    listed = "".join(f"<dt>{term}</dt><dd>{_escape(value) or '–'}</dd>" for term, value in terms)
    failure = f'<div class="error">failed: {_escape(row["error"])}</div>' if row["status"] == "failed" else ""
    note = f'<div class="note">{_escape(row["note"])}</div>' if row["note"] else ""
    return (f'<td class="figures"><div class="risk">{_escape(cells["share"])}</div><div>at risk</div></td>'
            f'<td class="figures"><dl>{listed}</dl>{failure}{note}</td>')


def _table_row(row: dict) -> str:
    """One scan's row; its data attributes are the sort keys (risk and PDFF, -1 where unknown)."""
    classes = f"scan level-{_level(row)}" + (" rejected" if row["rejected"] else "")
    pdff = -1.0 if row["pdff"] is None else row["pdff"]
    opening = (f'<tr class="{classes}" data-name="{_escape(row["name"])}" data-risk="{_risk_key(row)!r}" '
               f'data-pdff="{pdff!r}">')
    pictures = "".join(_picture_cell(row, kind) for kind in ("pdff", "water", "swap_risk"))
    return "\n".join([opening, _reject_cell(row) + _name_cell(row), pictures, _figures_cells(row), "</tr>"])


def _json_for_script(value) -> str:
    """JSON inside <script>: "<" escaped, so that no text of a record can end the script element."""
    return json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


_STYLE = """
body { font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; margin: 0; color: #1d2330;
  background: #f3f5f8; }
header { background: #1d2330; color: #fff; padding: 14px 24px; }
header h1 { font-size: 20px; margin: 0 0 4px 0; font-weight: 600; }
header .meta { color: #c5cbd6; font-size: 13px; }
.counts span { display: inline-block; margin-right: 18px; }
.bar { display: flex; flex-wrap: wrap; gap: 22px; align-items: center; padding: 10px 24px; background: #fff;
  border-bottom: 1px solid #d5dae2; position: sticky; top: 0; z-index: 2; }
.bar button { font: inherit; padding: 4px 10px; border: 1px solid #9aa4b5; border-radius: 4px; background: #f7f8fa;
  cursor: pointer; }
.bar button.active { background: #1d2330; color: #fff; border-color: #1d2330; }
.legend { display: flex; gap: 18px; align-items: center; font-size: 12px; }
.legend img { width: 128px; height: 10px; vertical-align: middle; border: 1px solid #888;
  image-rendering: pixelated; }
.legend .ends { display: flex; justify-content: space-between; width: 130px; }
table { border-collapse: collapse; margin: 12px 24px; background: #fff; box-shadow: 0 1px 2px rgba(0,0,0,.08); }
th { text-align: left; font-weight: 600; font-size: 12px; color: #4a5468; padding: 6px 10px;
  border-bottom: 2px solid #d5dae2; background: #fafbfc; }
td { padding: 8px 10px; border-bottom: 1px solid #e3e7ed; vertical-align: top; }
tr.level-alarm td.figures .risk { background: #c62828; color: #fff; }
tr.level-attention td.figures .risk { background: #f0a30a; color: #1d2330; }
tr.level-fine td.figures .risk { background: #2e7d32; color: #fff; }
tr.level-failed td { background: #fdecea; }
tr.rejected td { opacity: .45; }
tr.rejected td.reject { opacity: 1; }
.risk { font-size: 18px; font-weight: 700; padding: 2px 8px; border-radius: 4px; display: inline-block;
  min-width: 64px; text-align: center; background: #cfd4dc; }
.scan-name { font-weight: 600; font-size: 15px; word-break: break-all; max-width: 260px; }
.input, .shape, .note { color: #5b6578; font-size: 12px; word-break: break-all; max-width: 260px; }
.error { color: #b71c1c; font-weight: 600; margin-top: 6px; max-width: 360px; word-break: break-word; }
.pic img { width: 132px; height: 132px; object-fit: contain; background: #000; image-rendering: pixelated;
  display: block; border-radius: 2px; }
.pic.empty { color: #98a1b0; text-align: center; width: 132px; }
dl { display: grid; grid-template-columns: auto auto; gap: 1px 10px; margin: 0; font-size: 13px; }
dt { color: #5b6578; } dd { margin: 0; font-variant-numeric: tabular-nums; max-width: 260px; }
td.reject { width: 116px; } td.reject label { display: block; white-space: nowrap; }
.reason { width: 110px; margin-top: 4px; font: inherit; font-size: 12px; }
.slice { margin-top: 6px; font-size: 12px; color: #5b6578; }
.slice input { width: 120px; vertical-align: middle; }
textarea { width: 340px; height: 54px; font: 12px monospace; }
"""

_SCRIPT = """
(function () {
  var slices = JSON.parse(document.getElementById('slices').textContent);
  var body = document.querySelector('tbody');
  var rows = Array.prototype.slice.call(body.querySelectorAll('tr.scan'));
  function sortBy(key, descending) {
    rows.sort(function (a, b) {
      if (key === 'name') { return a.dataset.name < b.dataset.name ? -1 : a.dataset.name > b.dataset.name ? 1 : 0; }
      var d = parseFloat(b.dataset[key]) - parseFloat(a.dataset[key]);
      if (d === 0) { return a.dataset.name < b.dataset.name ? -1 : 1; }
      return descending ? d : -d;
    });
    rows.forEach(function (row) { body.appendChild(row); });
    document.querySelectorAll('button.sort').forEach(function (button) {
      button.classList.toggle('active', button.dataset.key === key);
    });
  }
  document.querySelectorAll('button.sort').forEach(function (button) {
    button.addEventListener('click', function () { sortBy(button.dataset.key, button.dataset.key !== 'name'); });
  });
  rows.forEach(function (row) {
    var slider = row.querySelector('input[type=range]');
    if (!slider) { return; }
    slider.addEventListener('input', function () {
      var pictures = slices[row.dataset.name];
      var index = parseInt(slider.value, 10);
      row.querySelectorAll('img.thumb').forEach(function (img) {
        img.src = pictures[img.dataset.kind][index];
        img.title = img.dataset.kind + ', slice ' + (pictures.slices[index] + 1);
      });
      row.querySelector('.slice-label').textContent = 'slice ' + (pictures.slices[index] + 1);
    });
  });
  var out = document.getElementById('rejected-text');
  function clean(text) { return text.replace(/[\\t\\r\\n]+/g, ' ').trim(); }
  function rejectedText() {
    var lines = ['name\\treason'];
    rows.forEach(function (row) {
      if (row.querySelector('.reject-box').checked) {
        lines.push(row.dataset.name + '\\t' + clean(row.querySelector('.reason').value));
      }
    });
    return lines.join('\\n') + '\\n';
  }
  function update() {
    rows.forEach(function (row) { row.classList.toggle('rejected', row.querySelector('.reject-box').checked); });
    out.value = rejectedText();
    document.getElementById('rejected-count').textContent = String(out.value.split('\\n').length - 2);
  }
  body.addEventListener('change', update);
  body.addEventListener('input', function (event) { if (event.target.classList.contains('reason')) { update(); } });
  document.getElementById('download').addEventListener('click', function () {
    var link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([rejectedText()], {type: 'text/tab-separated-values'}));
    link.download = 'REJECTED_NAME';
    document.body.appendChild(link); link.click(); document.body.removeChild(link);
  });
  document.getElementById('copy').addEventListener('click', function () {
    out.select();
    function fallback() { document.execCommand('copy'); }
    if (navigator.clipboard) { navigator.clipboard.writeText(out.value).catch(fallback); } else { fallback(); }
  });
  update();
  sortBy('risk', true);
})();
""".replace("REJECTED_NAME", REJECTED_NAME)


def _legend() -> str:
    """The three colour scales with their ends, as the thumbnails use them."""
    from ..io.plotting import QUALITY_PANELS

    scales = [("PDFF", PDFF_COLORMAP, ("0 %", "50 %", "100 %")),
              ("Water |W|", WATER_COLORMAP, ("0", "p99.5 of each scan")),
              ("Swap risk", QUALITY_PANELS["swap_risk"][1], ("0", "0.5 doubtful", "1"))]
    return "".join(f'<div><div>{label}</div><img src="{_scale_bar(colormap)}" alt="{label} scale">'
                   f'<div class="ends">{"".join(f"<span>{_escape(end)}</span>" for end in ends)}</div></div>'
                   for label, colormap, ends in scales)


def _header(title: str, outroot: Path, rows: list) -> str:
    from .. import __version__

    levels = [_level(row) for row in rows]
    generated = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    counts = [f"{len(rows)} scans", f"{levels.count('failed')} failed",
              f"{levels.count('alarm')} with ≥ {100 * RISK_ALARM:g} % of the tissue at swap risk",
              f"{levels.count('attention')} with {100 * RISK_ATTENTION:g}-{100 * RISK_ALARM:g} %"]
    return (f"<header><h1>{_escape(title)}</h1>"
            f'<div class="meta">{_escape(outroot)} · orvex {_escape(__version__)} · generated {generated}</div>'
            f'<div class="meta counts">{"".join(f"<span>{count}</span>" for count in counts)}</div></header>')


def _toolbar() -> str:
    sorts = " ".join(f'<button class="sort" data-key="{key}">{label}</button>'
                     for key, label in (("risk", "risk"), ("name", "name"), ("pdff", "median PDFF")))
    rejected = (f'<div><div><span id="rejected-count">0</span> rejected · <button id="download">Download '
                f'{REJECTED_NAME}</button> <button id="copy">Copy</button></div>'
                f'<textarea id="rejected-text" readonly aria-label="{REJECTED_NAME}"></textarea></div>')
    return f'<div class="bar"><div>Sort: {sorts}</div><div class="legend">{_legend()}</div>{rejected}</div>'


def _table(rows: list) -> str:
    columns = ("reject", "scan", "PDFF (0-100 %)", "water", "swap risk (0-1)", "tissue at risk",
               "figures (medians in the mask)")
    head = "".join(f"<th>{column}</th>" for column in columns)
    body = "\n".join(_table_row(row) for row in rows)
    return f"<table><thead><tr>{head}</tr></thead>\n<tbody>\n{body}\n</tbody></table>"


def report_html(records: list, outroot: Path, title: str, rejected: Optional[dict] = None) -> str:
    """The page of `records` (one per scan), their result directories under `outroot`; the scans of
    `rejected` ({name: reason}) shown rejected."""
    rows = sorted((_row(record, outroot, rejected or {}) for record in records),
                  key=lambda row: (-_risk_key(row), row["name"]))
    slices = {row["name"]: row["pictures"] for row in rows if row["pictures"] is not None}
    return "\n".join([
        '<!DOCTYPE html>',
        '<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, '
        f'initial-scale=1"><title>{_escape(title)}</title><style>{_STYLE}</style></head>',
        "<body>", _header(title, outroot, rows), _toolbar(), _table(rows),
        f'<script type="application/json" id="slices">{_json_for_script(slices)}</script>',
        f"<script>{_SCRIPT}</script>", "</body></html>", ""])


def write_report(records: list, outroot, path=None, title: Optional[str] = None) -> Path:
    """Write the QC report of `records` (one per scan, `orvex.app.batch.read_records`), whose result
    directories lie under `outroot`, to `path` (default OUTROOT/orvex-report.html), atomically; returns
    the path. The scans listed in a rejected.tsv beside `path` are shown rejected."""
    outroot = Path(outroot)
    path = Path(path) if path is not None else outroot / REPORT_NAME
    text = report_html(records, outroot, title or f"orvex QC report: {outroot.name}",
                       read_rejected(path.parent / REJECTED_NAME))
    return write_text_atomically(path, text)

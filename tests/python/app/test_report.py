"""The cohort QC report of a batch: rendered by headless Chromium into a picture that is not blank and a DOM
with one row per scan, failures first with their messages; no network reference; text from the records
escaped; a reviewer's rejected.tsv shown again in the next report.
"""

from __future__ import annotations

import html
import json
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed")
pytestmark = pytest.mark.slow  # Dask worker processes and a browser

from orvex import io  # noqa: E402
from orvex.app import batch, cli, report  # noqa: E402
from orvex.synthetic import phantom  # noqa: E402

# A file name that is markup: the page must show it as text.
MARKUP = 'odd<b onmouseover="x">'
SCANS = {"liver": 1, "thigh": 1, "volume": 3}
WINDOW = (1400, 900)
BROWSER_TIMEOUT_S = 120


def _write_scan(path: Path, seed: int, n_slices: int) -> None:
    slices = [phantom.make_slice((32, 32), snr=40, seed=seed + z) for z in range(n_slices)]
    io.Dataset(np.stack([data.images for data in slices], axis=2), slices[0].acquisition).save_npz(path)


@pytest.fixture(scope="module")
def outroot(tmp_path_factory) -> Path:
    """A batch of three scans (one a three-slice volume) and a corrupt file named with markup."""
    folder = tmp_path_factory.mktemp("cohort")
    for seed, (name, n_slices) in enumerate(SCANS.items()):
        _write_scan(folder / f"{name}.npz", 10 * seed, n_slices)
    (folder / f"{MARKUP}.npz").write_bytes(b"not an archive")
    outroot = folder / "out"
    summary = batch.run(str(folder / "*.npz"), outroot, workers=2, plot=False, progress=False)
    assert summary.count("done") == len(SCANS) and len(summary.failed) == 1
    return outroot


def _chromium() -> str:
    browser = shutil.which("chromium")
    if browser is None:
        pytest.skip("chromium is not installed and could not be: `make test` installs Debian's chromium with "
                    "apt-get")
    return browser


def _browse(page: Path, profile: Path, *action: str) -> subprocess.CompletedProcess:
    return subprocess.run([_chromium(), "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                           f"--window-size={WINDOW[0]},{WINDOW[1]}", *action, page.as_uri()], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=BROWSER_TIMEOUT_S)


def test_the_batch_writes_a_report_that_chromium_renders_with_a_row_per_scan(outroot, tmp_path):
    page = outroot / report.REPORT_NAME
    assert page.is_file()

    screenshot = tmp_path / "report.png"
    shot = _browse(page, tmp_path / "profile", f"--screenshot={screenshot}")
    assert shot.returncode == 0 and screenshot.is_file(), shot.stderr
    from PIL import Image

    with Image.open(screenshot) as picture:
        assert picture.size == WINDOW
        pixels = np.asarray(picture.convert("RGB"), dtype=float)
    # Not blank: many colours (thumbnails, colour scales, text) and contrast across the page.
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 500 and pixels.std() > 30

    dom = _browse(page, tmp_path / "profile", "--dump-dom")
    assert dom.returncode == 0, dom.stderr
    rows = re.findall(r'<tr class="scan[^"]*" data-name="([^"]*)"', dom.stdout)
    assert len(rows) == len(SCANS) + 1
    assert rows[0] == "odd&lt;b onmouseover=&quot;x&quot;&gt;"  # failures sort first, the name escaped
    assert dom.stdout.count('class="thumb"') == 3 * len(SCANS)  # PDFF, water, swap risk of each done scan
    assert dom.stdout.count('type="range"') == 1  # a slice slider for the volume only
    assert '<span id="rejected-count">0</span>' in dom.stdout  # the page's script ran
    assert dom.stdout.count("voxels solved") == len(SCANS)  # how each separation's solve ended


def test_the_page_fetches_nothing_and_shows_record_text_as_text(outroot):
    text = (outroot / report.REPORT_NAME).read_text()
    assert not re.search(r"""(src|href)\s*=\s*["']?\s*(https?:)?//""", text, re.IGNORECASE)
    assert not re.search(r"url\(\s*['\"]?(https?:)?//", text, re.IGNORECASE)
    assert "<b onmouseover" not in text and "&lt;b onmouseover=&quot;x&quot;&gt;" in text
    images = re.findall(r'<img [^>]*src="([^"]*)"', text)
    assert images and all(source.startswith("data:image/png;base64,") for source in images)
    failure = json.loads((outroot / f"{MARKUP}{batch.FAILED_SUFFIX}").read_text())
    assert f"failed: {html.escape(failure['error'])}" in text  # the failure's message, escaped


def test_the_report_command_rewrites_the_page_with_a_reviewers_rejections(outroot, tmp_path, capsys):
    (outroot / report.REJECTED_NAME).write_text("name\treason\nthigh\tmotion\nunknown\tgone\n")
    written = tmp_path / "page.html"
    (tmp_path / report.REJECTED_NAME).write_text((outroot / report.REJECTED_NAME).read_text())
    assert cli.main(["report", str(outroot), "-o", str(written)]) == 0
    assert str(written) in capsys.readouterr().out
    text = written.read_text()
    rows = dict(re.findall(r'<tr class="scan([^"]*)" data-name="([^"]*)"', text)[index][::-1]
                for index in range(len(SCANS) + 1))
    assert "rejected" in rows["thigh"] and not any("rejected" in rows[name] for name in ("liver", "volume"))
    assert 'value="motion"' in text

    with pytest.raises(SystemExit) as status:
        cli.main(["report", str(tmp_path / "nothing")])
    assert status.value.code == 2 and "no such folder" in capsys.readouterr().err


def test_a_scan_whose_last_run_failed_shows_its_failure_beside_its_earlier_maps(outroot, tmp_path):
    copy = tmp_path / "out"
    shutil.copytree(outroot, copy, symlinks=True)  # the result links stay links to their runs
    (copy / f"liver{batch.FAILED_SUFFIX}").write_text(json.dumps(
        {"name": "liver", "status": "failed", "input": "liver.npz", "error": "the disk went away"}))
    records = {record["name"]: record for record in batch.read_records(copy)}
    assert records["liver"]["status"] == "failed" and records["liver"]["has_result"]
    assert records["thigh"]["status"] == "done" and not records[MARKUP]["has_result"]

    text = batch.write_cohort_report(copy).read_text()
    row = re.search(r'<tr class="scan level-failed[^"]*" data-name="liver".*?</tr>', text, re.DOTALL).group(0)
    assert "failed: the disk went away" in row and "thumbnails of the earlier complete result" in row
    assert row.count('class="thumb"') == 3


# Acts as a reviewer in the page, then writes what the page shows into an element for --dump-dom to carry.
REVIEWER = """<script>
(function () {
  var row = document.querySelector('tr[data-name="volume"]');
  var slider = row.querySelector('input[type=range]');
  slider.value = 0; slider.dispatchEvent(new Event('input'));
  var box = row.querySelector('.reject-box'); box.checked = true;
  row.querySelector('.reason').value = 'motion\\tartefact';
  box.dispatchEvent(new Event('change', {bubbles: true}));
  document.querySelector('button.sort[data-key=name]').click();
  var seen = document.createElement('pre'); seen.id = 'seen';
  seen.textContent = JSON.stringify({slice: row.querySelector('.slice-label').textContent,
    first: row.querySelector('img.thumb').src, rejected: document.getElementById('rejected-text').value,
    order: Array.prototype.map.call(document.querySelectorAll('tr.scan'), function (r) { return r.dataset.name; })});
  document.body.appendChild(seen);
})();
</script></body>"""


def test_the_pages_script_shows_other_slices_sorts_and_collects_the_rejections(outroot, tmp_path):
    page = tmp_path / "reviewed.html"
    text = (outroot / report.REPORT_NAME).read_text()
    page.write_text(text.replace("</body>", REVIEWER))
    dom = _browse(page, tmp_path / "profile", "--dump-dom")
    seen = json.loads(html.unescape(re.search(r'<pre id="seen">(.*?)</pre>', dom.stdout, re.DOTALL).group(1)))

    slices = json.loads(re.search(r'<script type="application/json" id="slices">(.*?)</script>', text,
                                  re.DOTALL).group(1))["volume"]
    assert seen["slice"] == f"slice {slices['slices'][0] + 1}" and seen["first"] == slices["pdff"][0]
    assert seen["rejected"] == "name\treason\nvolume\tmotion artefact\n"  # a tab in a reason cannot split a row
    assert seen["order"] == sorted(seen["order"])

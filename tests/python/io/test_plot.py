"""The PNG overview: a file of the stated size that shows the right slice, in the stated orientation, with
units on its colour bars."""

from __future__ import annotations

import matplotlib.image
import numpy as np
import pytest

from orvex.io import plotting
from orvex.io.plotting import plot_result
from orvex.core.result import WaterFatResult, pdff_percent

PNG_SIZE = tuple(round(inches * plotting.DPI) for inches in plotting.FIGURE_SIZE_INCHES[::-1])  # rows, columns


def _volume(shape=(12, 9, 5)) -> WaterFatResult:
    """Maps whose values tell the voxel: field map 100 x + 10 y + z Hz."""
    x, y, z = np.meshgrid(*(np.arange(n) for n in shape), indexing="ij")
    water = (1.0 + x) * np.exp(0.3j * y)
    fat = 0.5 * (1.0 + y)
    mask = x > 1
    return WaterFatResult(water=water, fat=fat + 0j, r2star=30.0 + z, fieldmap=100.0 * x + 10.0 * y + z,
                          pdff=pdff_percent(water, fat), mask=mask)


def _panels(figure) -> list:
    """(title, displayed array, colour limits, colour-bar label) of each map panel, left to right."""
    panels = []
    for ax in figure.axes:
        if ax.images and ax.get_title():
            image = ax.images[0]
            colorbar = image.colorbar
            panels.append((ax.get_title(), np.ma.filled(image.get_array().astype(float), np.nan),
                           image.get_clim(), colorbar.ax.get_ylabel()))
    return panels


def test_png_has_the_stated_size_and_opens(tmp_path):
    path = tmp_path / "overview.png"
    plot_result(_volume(), path)
    pixels = matplotlib.image.imread(path)
    assert pixels.shape[:2] == PNG_SIZE
    assert pixels[..., :3].std() > 0.05  # drawn, not blank


def test_panels_show_the_middle_slice_with_x_to_the_right_and_units():
    result = _volume()
    panels = _panels(plot_result(result))
    titles = [title for title, _, _, _ in panels]
    assert titles == ["Water |W|", "Fat |F|", "PDFF", "R2*", "Field map"]
    labels = [label for _, _, _, label in panels]
    assert ["a.u." in labels[0], "%" in labels[2], "1/s" in labels[3], "Hz" in labels[4]] == [True] * 4
    middle = result.fieldmap.shape[2] // 2
    _, fieldmap, _, _ = panels[4]
    # Rows of the picture are y, columns x (imshow of the transposed slice); outside the mask: not shown.
    expected = np.where(result.mask[:, :, middle], result.fieldmap[:, :, middle], np.nan).T
    np.testing.assert_array_equal(fieldmap, expected)
    np.testing.assert_array_equal(panels[0][1], np.abs(result.water[:, :, middle]).T)
    assert panels[2][2] == (0.0, 100.0)  # PDFF always on 0-100 %


def test_chosen_slice_and_single_slices():
    result = _volume()
    figure = plot_result(result, slice_index=0, caption="case.mat, separate (regularized)")
    assert figure.get_suptitle() == "case.mat, separate (regularized): slice 1 of 5 (z)"  # counted from 1
    _, fieldmap, _, _ = _panels(figure)[4]
    assert np.nanmin(fieldmap) == 200.0  # x = 2, y = 0, z = 0
    plane = WaterFatResult(**{name: getattr(result, name)[:, :, 3] for name in
                              ("water", "fat", "r2star", "fieldmap", "pdff", "mask")})
    figure = plot_result(plane)
    assert figure.get_suptitle() == "slice 1 of 1"
    _, fieldmap, _, _ = _panels(figure)[4]
    assert np.nanmin(fieldmap) == 203.0
    for bad in (5, -1, 1.5):
        with pytest.raises(ValueError, match="`slice_index` must be an integer from 0 to 4"):
            plot_result(result, slice_index=bad)
    with pytest.raises(ValueError, match="`slice_index` must be None or 0"):
        plot_result(plane, slice_index=2)


def test_an_empty_mask_or_non_finite_values_still_give_a_picture(tmp_path):
    result = _volume()
    nothing = WaterFatResult(**{**result.__dict__, "mask": np.zeros_like(result.mask),
                                "water": np.full(result.water.shape, np.nan + 0j)})
    plot_result(nothing, tmp_path / "empty.png")
    assert matplotlib.image.imread(tmp_path / "empty.png").shape[:2] == PNG_SIZE


def test_noise_background_in_the_mask_does_not_set_the_colour_ranges():
    result = _volume()
    rng = np.random.default_rng(0)
    background = np.zeros(result.mask.shape, dtype=bool)
    background[:4] = True  # dark voxels with random field map and R2*, kept in the mask
    noisy = WaterFatResult(
        water=np.where(background, 0.05 * rng.standard_normal(background.shape), result.water),
        fat=np.where(background, 0.0, result.fat), pdff=result.pdff, mask=result.mask | background,
        fieldmap=np.where(background, rng.uniform(-1000, 1000, background.shape), result.fieldmap),
        r2star=np.where(background, 500.0, result.r2star))
    panels = _panels(plot_result(noisy))
    tissue = result.mask & ~background
    low, high = panels[4][2]
    assert result.fieldmap[tissue].min() - 1 <= low and high <= result.fieldmap[tissue].max() + 1
    assert panels[3][2][1] <= result.r2star[tissue].max()


def test_quality_maps_are_the_second_row():
    result = _volume()
    nan = np.where(result.mask, 0.0, np.nan)
    quality = WaterFatResult(**{**{name: getattr(result, name) for name in ("water", "fat", "r2star", "fieldmap",
                                                                            "pdff", "mask")},
                                "pdff_sd": nan + 2.0, "r2star_sd": nan + 5.0, "fieldmap_sd": nan + 1.0,
                                "swap_risk": nan + 0.7})
    titles = [title for title, _, _, _ in _panels(plot_result(quality))]
    assert titles == ["Water |W|", "Fat |F|", "PDFF", "R2*", "Field map", "PDFF sd", "R2* sd", "Field-map sd",
                      "Swap risk"]
    assert _panels(plot_result(quality))[-1][2] == (0.0, 1.0)  # swap risk on its fixed scale


def test_a_result_prints_as_one_line_of_medians_not_its_arrays():
    text = repr(_volume())
    assert text.startswith("WaterFatResult(") and "\n" not in text and len(text) < 200
    assert "voxels" in text and "median pdff" in text and " Hz" in text

"""NIfTI maps read back with nibabel, the oracle: their voxels against a
plain numpy comparison of each block, their place in space against the
input's, voxel centre by voxel centre."""
import os
import subprocess

import numpy as np
import pytest

nib = pytest.importorskip("nibabel")
from oracle import expected_map, expected_volume_map  # noqa: E402

PROGRAM = os.environ["VELDR_PROGRAM"]
DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32]
KINDS = {1: nib.Nifti1Image, 2: nib.Nifti2Image}


def run(*args):
    return subprocess.run([PROGRAM, *map(str, args)], capture_output=True, text=True)


def labels(shape, dtype, seed):
    """Few labels of the dtype's range, in patches so that regions form, differing in their high bytes."""
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    palette = np.array([0, info.max, info.min, info.max // 3, 1], dtype=dtype)
    return palette[rng.integers(0, len(palette), size=shape)]


def rotation(b, c, d):
    """The rotation of the quaternion (a, b, c, d), a found as NIfTI finds it."""
    a = np.sqrt(1 - (b * b + c * c + d * d))
    return np.array([[a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)],
                     [2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)],
                     [2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b]])


def oblique(path, data, version):
    """A NIfTI of data placed obliquely: a qform turned about all three axes, and a sform with shear
    whose entries are exact in 32-bit floats, so that a NIfTI-1 map holds its moved offset exactly."""
    qform = np.eye(4)
    qform[:3, :3] = rotation(0.1, -0.2, 0.3) @ np.diag([0.9, 1.1, 1.3])
    qform[:3, 3] = [-12.25, 7.5, 3.0]
    sform = np.array([[0.875, 0.125, -0.25, -20.5],
                      [-0.0625, 1.25, 0.375, 14.75],
                      [0.1875, -0.3125, 1.5, -6.125],
                      [0, 0, 0, 1]])
    img = KINDS[version](data, sform)
    img.set_qform(qform, code=1)
    img.set_sform(sform, code=4)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, path)
    return nib.load(path)


def voxels(shape):
    """The index (i, j, k) of every voxel of an image of that shape, k 0 in a flat one."""
    grid = np.stack(np.meshgrid(*[np.arange(n) for n in shape], indexing="ij"), -1).reshape(-1, len(shape))
    return np.pad(grid, ((0, 0), (0, 3 - len(shape)))).astype(float)


def centres_agree(image, mapped, moved_axes, tolerance):
    """Every map voxel's centre lies where the centre of its input block does, through the sform and
    the qform alike, within tolerance of a voxel."""
    grid = voxels(mapped.shape)
    block = grid + 0.5 * np.array([axis in moved_axes for axis in range(3)])
    for of_input, of_map in ((image.header.get_sform(), mapped.header.get_sform()),
                             (image.header.get_qform(), mapped.header.get_qform())):
        want = nib.affines.apply_affine(of_input, block)
        got = nib.affines.apply_affine(of_map, grid)
        voxel = np.linalg.norm(of_input[:3, :3], axis=0).min()
        assert np.abs(got - want).max() <= tolerance * voxel


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", [(37, 29), (13, 11, 7)], ids=["image", "volume"])
def test_every_label_datatype_maps_as_the_oracle_says(tmp_path, shape, dtype, suffix, version):
    """An image's map against the 2 x 2 oracle, a volume's against the 2 x 2 x 2 one."""
    data = labels(shape, dtype, seed=np.dtype(dtype).itemsize + 10 * version + len(shape))
    src, out = tmp_path / f"in{suffix}", tmp_path / f"map{suffix}"
    nib.save(KINDS[version](data, np.eye(4)), src)
    ran = run(src, out)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    mapped = nib.load(out)
    assert type(mapped) is KINDS[version]
    assert mapped.get_data_dtype() == np.uint8
    assert mapped.shape == tuple(n - 1 for n in shape)
    oracle = expected_map if len(shape) == 2 else expected_volume_map
    np.testing.assert_array_equal(np.asanyarray(mapped.dataobj), oracle(data))


def test_a_two_by_two_by_two_oracle_of_a_flat_map_is_the_plain_one(tmp_path):
    """A 2-D image maps as a flat map; a volume of one slice (trailing dimension 1) is one too."""
    data = labels((5, 4, 1), np.int16, seed=3)
    nib.save(nib.Nifti1Image(data, np.eye(4)), tmp_path / "in.nii.gz")
    ran = run(tmp_path / "in.nii.gz", tmp_path / "map.nii.gz")
    assert ran.returncode == 0, ran.stdout
    np.testing.assert_array_equal(np.asanyarray(nib.load(tmp_path / "map.nii.gz").dataobj), expected_map(data[:, :, 0]))


@pytest.mark.parametrize("version", [1, 2])
def test_a_flat_map_keeps_the_inputs_place_moved_by_half_a_voxel(tmp_path, version):
    """The map of a slice moves along its rows and columns only; the sform's offset, exact in 32-bit
    floats, stays exact to 1e-9 of a voxel in NIfTI-1 too, the qform's to what 32 bits hold."""
    image = oblique(tmp_path / "in.nii", labels((9, 7), np.uint8, seed=5), version)
    ran = run(tmp_path / "in.nii", tmp_path / "map.nii")
    assert ran.returncode == 0, ran.stdout
    mapped = nib.load(tmp_path / "map.nii")
    assert mapped.shape == (8, 6)
    header, source = mapped.header, image.header
    assert int(header["sform_code"]) == 4 and int(header["qform_code"]) == 1
    np.testing.assert_array_equal(header["pixdim"][1:3], source["pixdim"][1:3])
    assert header["pixdim"][0] == source["pixdim"][0]
    assert header.get_xyzt_units() == ("mm", "sec")
    centres_agree(image, mapped, {0, 1}, 1e-9 if version == 2 else 2e-6)
    sform_moved_exactly(image, mapped, [0.5, 0.5, 0])


def sform_moved_exactly(image, mapped, move):
    """The sform's entries are exact in 32-bit floats, and so is their move: to 1e-9 of a voxel in
    NIfTI-1 too."""
    grid = voxels(mapped.shape)
    got = nib.affines.apply_affine(mapped.header.get_sform(), grid)
    want = nib.affines.apply_affine(image.header.get_sform(), grid + move)
    assert np.abs(got - want).max() <= 1e-9 * 0.875


def test_a_bilevel_map_holds_zero_and_one_as_masks_do(tmp_path):
    data = labels((11, 8), np.uint16, seed=9)
    nib.save(nib.Nifti1Image(data, np.eye(4)), tmp_path / "in.nii")
    ran = run("--bits", "1", tmp_path / "in.nii", tmp_path / "mask.nii.gz")
    assert ran.returncode == 0, ran.stdout
    mask = nib.load(tmp_path / "mask.nii.gz")
    assert mask.get_data_dtype() == np.uint8
    np.testing.assert_array_equal(np.asanyarray(mask.dataobj), expected_map(data) // 255)
    assert float(mask.header["cal_max"]) == 1.0


def test_a_map_of_another_format_takes_its_spacing_from_the_resolution(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    im = Image.new("P", (6, 5))
    im.putdata([(x >= 3) + (y >= 3) for y in range(5) for x in range(6)])
    im.save(tmp_path / "in.png", dpi=(254, 127))  # 10000 and 5000 pixels a metre: 0.1 and 0.2 mm
    ran = run(tmp_path / "in.png", tmp_path / "map.nii")
    assert ran.returncode == 0, ran.stdout
    header = nib.load(tmp_path / "map.nii").header
    np.testing.assert_allclose(header["pixdim"][1:3], [0.1, 0.2], rtol=1e-6)
    assert header.get_xyzt_units()[0] == "mm"
    assert int(header["sform_code"]) == 0 and int(header["qform_code"]) == 0


def test_a_png_map_of_a_nifti_keeps_its_spacing_but_no_place(tmp_path):
    img = nib.Nifti1Image(labels((6, 5), np.uint8, seed=2), np.diag([0.5, 0.25, 1, 1]))
    img.header.set_xyzt_units("mm")
    nib.save(img, tmp_path / "in.nii")
    ran = run(tmp_path / "in.nii", tmp_path / "map.png")
    assert ran.returncode == 0, ran.stdout
    Image = pytest.importorskip("PIL.Image")
    with Image.open(tmp_path / "map.png") as im:
        assert im.size == (5, 4)  # the first dimension runs along the rows
        np.testing.assert_allclose(im.info["dpi"], (50.8, 101.6), rtol=1e-3)  # 2000 and 4000 pixels a metre


@pytest.mark.parametrize("case", ["float", "int64", "scaled", "time series", "gzip checksum", "cut short"])
def test_refusals_and_damage_leave_the_old_output(tmp_path, case):
    data = labels((6, 5), np.int16, seed=4)
    src = tmp_path / ("in.nii.gz" if case == "gzip checksum" else "in.nii")
    if case == "float":
        nib.save(nib.Nifti1Image(data.astype(np.float32), np.eye(4)), src)
    elif case == "int64":
        nib.save(nib.Nifti1Image(data.astype(np.int64), np.eye(4), dtype=np.int64), src)
    elif case == "scaled":
        img = nib.Nifti1Image(data, np.eye(4))
        img.header.set_slope_inter(0.5, 0)
        nib.save(img, src)
        raw = src.read_bytes()
        src.write_bytes(raw[:112] + np.float32(0.5).tobytes() + raw[116:])  # nibabel rescales on save
    elif case == "time series":
        nib.save(nib.Nifti1Image(np.stack([data] * 3, -1)[:, :, None, :], np.eye(4)), src)
    else:
        nib.save(nib.Nifti1Image(data, np.eye(4)), src)
        raw = bytearray(src.read_bytes())
        if case == "gzip checksum":
            raw[-8] ^= 0x01
        else:
            del raw[-3:]
        src.write_bytes(bytes(raw))
    out = tmp_path / "map.nii"
    out.write_bytes(b"keep")
    ran = run(src, out)
    assert ran.returncode == 1
    expected = {"float": "32-bit floating-point", "int64": "64-bit integers", "scaled": "scl_slope",
                "time series": "time series of 3 volumes", "gzip checksum": "checksum",
                "cut short": "truncated"}[case]
    assert expected in ran.stdout
    assert out.read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([src.name, "map.nii"])


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_an_image_streams_from_a_pipe_and_a_volume_is_refused_there(tmp_path, suffix):
    flat, volume = labels((7, 6), np.uint16, seed=14), labels((4, 4, 3), np.uint8, seed=15)
    for data, name in ((flat, "flat"), (volume, "volume")):
        nib.save(nib.Nifti1Image(data, np.eye(4)), tmp_path / f"{name}{suffix}")
    out = tmp_path / "map.nii"

    def piped(name, to):
        return subprocess.run([PROGRAM, "-", str(to)], input=(tmp_path / f"{name}{suffix}").read_bytes(),
                              capture_output=True)

    ran = piped("flat", out)
    assert ran.returncode == 0, ran.stdout
    np.testing.assert_array_equal(np.asanyarray(nib.load(out).dataobj), expected_map(flat))
    ran = piped("volume", tmp_path / "v.nii")
    assert ran.returncode == 1
    assert b"NIfTI volume input must be a file" in ran.stdout
    assert not (tmp_path / "v.nii").exists()


def test_the_smallest_volume_maps_to_one_voxel(tmp_path):
    """A map of one slice has no third dimension in its header, a trailing 1 being none."""
    for corner, want in ((0, 0), (1, 255)):
        data = np.zeros((2, 2, 2), dtype=np.uint8)
        data[1, 1, 1] = corner
        nib.save(nib.Nifti1Image(data, np.eye(4)), tmp_path / "in.nii.gz")
        ran = run(tmp_path / "in.nii.gz", tmp_path / "map.nii.gz")
        assert ran.returncode == 0, ran.stdout
        mapped = np.asanyarray(nib.load(tmp_path / "map.nii.gz").dataobj)
        np.testing.assert_array_equal(mapped.reshape(1, 1, 1), [[[want]]])


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_a_volume_map_keeps_the_inputs_place_moved_by_half_a_voxel_along_each_axis(tmp_path, suffix, version):
    image = oblique(tmp_path / f"in{suffix}", labels((9, 7, 5), np.int16, seed=8), version)
    ran = run(tmp_path / f"in{suffix}", tmp_path / f"map{suffix}")
    assert ran.returncode == 0, ran.stdout
    mapped = nib.load(tmp_path / f"map{suffix}")
    assert mapped.shape == (8, 6, 4)
    assert int(mapped.header["sform_code"]) == 4 and int(mapped.header["qform_code"]) == 1
    np.testing.assert_array_equal(mapped.header["pixdim"][:4], image.header["pixdim"][:4])
    centres_agree(image, mapped, {0, 1, 2}, 1e-9 if version == 2 else 2e-6)
    sform_moved_exactly(image, mapped, [0.5, 0.5, 0.5])


def test_a_map_of_each_slice_moves_along_the_slices_not_across(tmp_path):
    data = labels((9, 7, 5), np.uint16, seed=12)
    image = oblique(tmp_path / "in.nii", data, 2)
    ran = run("--slices", tmp_path / "in.nii", tmp_path / "map.nii")
    assert ran.returncode == 0, ran.stdout
    mapped = nib.load(tmp_path / "map.nii")
    assert mapped.shape == (8, 6, 5)
    want = np.stack([expected_map(data[:, :, k]) for k in range(5)], -1)
    np.testing.assert_array_equal(np.asanyarray(mapped.dataobj), want)
    centres_agree(image, mapped, {0, 1}, 1e-9)


def test_a_bilevel_volume_map_holds_zero_and_one(tmp_path):
    data = labels((6, 5, 4), np.int32, seed=13)
    nib.save(nib.Nifti2Image(data, np.eye(4)), tmp_path / "in.nii.gz")
    ran = run("--bits", "1", tmp_path / "in.nii.gz", tmp_path / "mask.nii.gz")
    assert ran.returncode == 0, ran.stdout
    mask = np.asanyarray(nib.load(tmp_path / "mask.nii.gz").dataobj)
    np.testing.assert_array_equal(mask, expected_volume_map(data) // 255)

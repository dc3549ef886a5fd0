"""pip install . : the Python module veldr alone, built by the project's CMake.

scikit-build configures the tree with VELDR_PYTHON_ONLY (no program, tests,
benchmarks or fuzz target) for the Python that runs pip and installs the
package veldr (its Python files, the extension veldr._veldr and its stub)
into a folder of its staging prefix. scikit-build would take files outside a
package for data files, put in the environment's root, so they are left out
of its manifest and the package is copied to the top of the wheel instead:
veldr/ at the top of site-packages, as Debian's python3-veldr and cmake
--install lay it out. CMAKE_ARGS adds
options to the configure: -DVELDR_WITH_TIFF=OFF, say.
"""
import os
import pathlib
import re
import shutil
import sys

from skbuild import setup
from skbuild.command.build_ext import build_ext
from skbuild.constants import CMAKE_INSTALL_DIR

ROOT = pathlib.Path(__file__).resolve().parent
STAGE = "veldr-module"  # the folder under the staging prefix that holds the package veldr/


def version():
    """The version the CMake project declares, the one source of it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(veldr VERSION ([0-9.]+)", text).group(1)


def staged(path):
    return os.path.relpath(path, CMAKE_INSTALL_DIR()).split(os.sep)[0] == STAGE


class BuildModule(build_ext):
    """Puts the staged package at the top of the wheel."""

    def run(self):
        super().run()
        package = pathlib.Path(CMAKE_INSTALL_DIR(), STAGE, "veldr")
        if not any(f.suffix in (".so", ".pyd") for f in package.glob("_veldr*")):
            raise RuntimeError(f"the CMake build installed no extension into {package}")
        shutil.copytree(package, os.path.join(self.build_lib, "veldr"), dirs_exist_ok=True)


setup(
    name="veldr",
    version=version(),
    description="Border maps of label images: 0 where a 2 x 2 block is one label, 255 where it is not",
    license="MIT",
    python_requires=">=3.8",
    install_requires=["numpy"],
    # What border_map of a dask array or DataArray, a cluster and OME-Zarr label images take.
    extras_require={"dask": ["dask[array]"], "distributed": ["dask[array]", "distributed"],
                    "xarray": ["xarray"], "zarr": ["dask[array]", "zarr"]},
    packages=[],
    cmdclass={"build_ext": BuildModule},
    cmake_process_manifest_hook=lambda manifest: [p for p in manifest if not staged(p)],
    cmake_args=[
        "-DVELDR_PYTHON_ONLY=ON",
        f"-DVELDR_PYTHON={sys.executable}",
        f"-DVELDR_PYTHON_INSTALL_DIR={STAGE}",
    ],
)

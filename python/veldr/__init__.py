"""Border maps of label images.

A border map has one pixel for every 2 x 2 block of an image's labels:
0 where the four carry one label, 255 where they do not.
"""
from . import _veldr
from ._veldr import *  # noqa: F401,F403 (every class and function of the extension, as veldr.NAME)
from ._veldr import __version__  # noqa: F401

__all__ = [name for name in vars(_veldr) if not name.startswith("_")]

# The extension's classes are known by the package's name, as its exceptions
# already are, so that a pickle or a repr names what users import.
Outcome.__module__ = "veldr"  # noqa: F405

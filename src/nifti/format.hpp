// NIfTI-1 and NIfTI-2, single files, plain (.nii) or gzip'd (.nii.gz), in
// the table of formats.
#pragma once

#include "core/format.hpp"

namespace veldr {

// NIfTI: a 2-D image or a 3-D volume of integer labels, read plain or
// gzip'd, written plain (.nii).
extern const Format nifti_format;
// The same format written gzip'd (.nii.gz); inputs of it are told by
// nifti_format's probe, which knows both.
extern const Format nifti_gz_format;

}  // namespace veldr

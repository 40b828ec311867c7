#pragma once
// Simulation controls of the file stand-in (platform/fs/fs.h): make one of
// its steps fail with a chosen errno, as the real file system can, and
// choose whether names fold letter case (platform/fs/folders.h).

namespace torvex::platform::sim::fs {

/// The steps of the file stand-in that can fail.
enum class Point : unsigned char {
  CreateFolder,  // creating a folder and its parents
  Open,          // opening (creating or truncating) a file for writing
  Write,         // writing the bytes
  Flush,         // flushing the written file to disk
  Move,          // the replacing move
  VolumeQuery,   // asking a volume for its size and free space
};

/// Every later call of `point` fails with `errno_value` (non-zero) until
/// cleared.
void fail_at(Point point, int errno_value);

/// `point` works again.
void clear(Point point);

/// No simulated failures, and names compared exactly.
void reset();

/// Makes the file system fold letter case in names, as NTFS does.
void set_names_fold_case(bool fold);
bool names_fold_case();

/// The errno `point` must fail with, or 0 when it is not failed.
int failure_at(Point point);

}  // namespace torvex::platform::sim::fs

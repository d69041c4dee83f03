#pragma once
// Bytes that the files under a volume folder occupy: each file counts its allocated size
// when that is smaller than its length (a sparse file), else its length. Shared by the
// disk file system, the dedup store and the data mover's volume-size report.
#include "platform/base/YjError.h"

class CFSInterface;

// Walks the folder three levels deep through the interface. *size is set to 0 first and
// holds the bytes counted so far when the walk fails; the error then carries this
// function's location.
CYjError GetSizeOfVolumeDirectory(CFSInterface* fs, char const* folder, long long* size);

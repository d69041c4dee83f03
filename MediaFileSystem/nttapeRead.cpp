// The read side of the tape file systems: restore positioning by file marks, block reads,
// chunk location by trailer.
#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"

template <class D>
int TapeFsOps<D>::OpenFile(MediaFSArchiveFileId_t const*) {
    return -1;
}

template <class D>
long TapeFsOps<D>::ReadBlock(char*, long) {
    return -1;
}

template <class D>
void TapeFsOps<D>::RewindAfterFailedUpdate() {}

int nt_fs_tapeTapeCat::LocateChunk(long long) { return 1; }

TAPEFS_INSTANTIATE(int, OpenFile, MediaFSArchiveFileId_t const*);
TAPEFS_INSTANTIATE(long, ReadBlock, char*, long);
TAPEFS_INSTANTIATE(void, RewindAfterFailedUpdate);

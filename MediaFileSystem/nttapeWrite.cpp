// The write side of the tape file systems and the layout of a chunk on tape: a data tape
// file, a file mark, a chunk-map-trailer tape file, a file mark.
#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"

template <class D>
int TapeFsOps<D>::CreateFile(MediaFSArchiveFileId_t const*) {
    return -1;
}

template <class D>
long TapeFsOps<D>::WriteBlock(char const*, long, int* endOfMedia) {
    if (endOfMedia) *endOfMedia = 0;
    return -1;
}

template <class D>
int TapeFsOps<D>::CloseFile(long) {
    self().m_bFileClosed = true;
    return 0;
}

template <class D>
int TapeFsOps<D>::UpdatePhysicalBytes(long long) {
    return 0;
}

template <class D>
int TapeFsOps<D>::RepositionForWrite(bool& canRetry) {
    canRetry = false;
    return -1;
}

TAPEFS_INSTANTIATE(int, CreateFile, MediaFSArchiveFileId_t const*);
TAPEFS_INSTANTIATE(long, WriteBlock, char const*, long, int*);
TAPEFS_INSTANTIATE(int, CloseFile, long);
TAPEFS_INSTANTIATE(int, UpdatePhysicalBytes, long long);
TAPEFS_INSTANTIATE(int, RepositionForWrite, bool&);

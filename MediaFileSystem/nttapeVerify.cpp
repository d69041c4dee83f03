// Tape position verification: a cached write position is used only when the trailer of
// the last chunk written confirms it.
#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"

template <class D>
long long TapeFsOps<D>::PositionValid() {
    self().m_nWriteCachedFileMark = -1;
    return 0;
}

template <class D>
long long TapeFsOps<D>::VerifyTrailer() {
    return -1;
}

template <class D>
bool TapeFsOps<D>::EndOfValidData(bool& anotherFileMark) {
    anotherFileMark = false;
    return false;
}

TAPEFS_INSTANTIATE(long long, PositionValid);
TAPEFS_INSTANTIATE(long long, VerifyTrailer);
TAPEFS_INSTANTIATE(bool, EndOfValidData, bool&);

// Drive initialisation of the tape file systems: drive usability, serial number,
// reservations and the position-verification setting.
#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"

template <class D>
int TapeFsOps<D>::InitDrive() {
    return 0;
}

TAPEFS_INSTANTIATE(int, InitDrive);

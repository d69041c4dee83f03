#include "platform/isam/ZqIsam.h"

int16_t INTISAMX(int32_t, int32_t, int32_t, int32_t, int32_t, char*, char*, char*) { return kIsamNoSession; }
int16_t CREIFILX(IFIL*, char*, char*, int32_t, char*, char*) { return kIsamNoSession; }
int16_t OPNIFILX(IFIL*, char*, char*, char*) { return kIsamNoSession; }
int16_t CLIFIL(IFIL*) { return kIsamNoSession; }
int16_t CLISAM() { return 0; }
int16_t ADDREC(int16_t, void*) { return kIsamNoSession; }
int16_t RWTREC(int16_t, void*) { return kIsamNoSession; }
int16_t EQLREC(int16_t, void*, void*) { return kIsamNoSession; }
int16_t GTEREC(int16_t, void*, void*) { return kIsamNoSession; }
int16_t FRSREC(int16_t, void*) { return kIsamNoSession; }
int16_t NXTREC(int16_t, void*) { return kIsamNoSession; }
int16_t FRSSET(int16_t, void*, void*, int16_t) { return kIsamNoSession; }
int16_t NXTSET(int16_t, void*) { return kIsamNoSession; }

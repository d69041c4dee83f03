#include "DataMover2/LookAheadLinkReader.h"

int g_nLookAheadDebugLvl = 1;

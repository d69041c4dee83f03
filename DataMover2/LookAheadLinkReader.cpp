#include "DataMover2/LookAheadLinkReader.h"

std::atomic<int> g_nLookAheadDebugLvl{1};

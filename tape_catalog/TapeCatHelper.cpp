#include "tape_catalog/TapeCatHelper.h"

// Construction, the restart check, the database and the catalogue pass; the export is in
// TapeCatCapture.cpp.

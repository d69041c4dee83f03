#include "tape_catalog/TapeCatRows.h"

// Field contents of the ten rows: owned by the records work.

#include "tape_catalog/ZqTapeCatalog.h"

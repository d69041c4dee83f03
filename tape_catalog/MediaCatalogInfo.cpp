#include "tape_catalog/MediaCatalogInfo.h"

#include "tape_catalog/TapeCatHelper.h"

// The export of a catalogue as capture files.

// DR reader: reading one chunk back, one record at a time.
#include "DataMover2/DataMoverBase.h"

int DataMoverBaseTapeCat::DrReaderSetRestoreChunkInformation(DrReaderMetaData&) { return -1; }
int DataMoverBaseTapeCat::DrReaderReadChunk(char*, DMReadParams&, bool&, _PIPE_LINE_TAG_HEADER&) { return -1; }
int DataMoverBaseTapeCat::DrReaderOpen() { return -1; }
int DataMoverBaseTapeCat::DrReaderClose() { return -1; }

// DR reader on dedup chunks: recognising the objects of a volume and reading a chunk back
// without the central databases.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::DrReaderGetChunkInformation(DrReaderMetaData&, bool& endOfMedia, bool) {
    endOfMedia = false;
    return -1;
}

int DataMoverSingleInstancer::DrReaderReadChunk(char*, DMReadParams&, bool& endOfChunk, _PIPE_LINE_TAG_HEADER&) {
    endOfChunk = false;
    return -1;
}

// Entry points whose behaviour arrives with the auxiliary-copy and DR-reader paths. Until
// then each one answers -1 (or does nothing) so that a host that calls it early fails
// cleanly instead of acting on a half-built stream.
#include "DataMover2/DataMoverBase.h"

void DataMoverBaseTapeCat::DrReaderSetAccessPath(char*) {}
void DataMoverBaseTapeCat::DrReaderSetMediaType(int) {}
int DataMoverBaseTapeCat::DrReaderInitRestoreMedia() { return -1; }
int DataMoverBaseTapeCat::DrReaderSetVolumeBlockSize(int) { return -1; }
int DataMoverBaseTapeCat::DrReaderInitCatalogOperation(int) { return -1; }
int DataMoverBaseTapeCat::DrReaderGetChunkInformation(DrReaderMetaData&, bool&, bool) { return -1; }
int DataMoverBaseTapeCat::DrReaderSetRestoreChunkInformation(DrReaderMetaData&) { return -1; }
bool DataMoverBaseTapeCat::DrReaderIgnoreError(bool&) { return false; }
int DataMoverBaseTapeCat::DrReaderReadChunk(char*, DMReadParams&, bool&, _PIPE_LINE_TAG_HEADER&) { return -1; }
void DataMoverBaseTapeCat::DrReaderSetStartingFileMarkerNumber(int) {}
int DataMoverBaseTapeCat::DrReaderOpen() { return -1; }
int DataMoverBaseTapeCat::DrReaderClose() { return -1; }
int DataMoverBaseTapeCat::DrReaderGetMetaDataTypeAtFileMarker(int, int&, bool&) { return -1; }
void DataMoverBaseTapeCat::DrReaderSetNDMPInformation(std::string const&, std::string const&, std::string const&) {}
void DataMoverBaseTapeCat::GenerateMetadata(char*, long) {}


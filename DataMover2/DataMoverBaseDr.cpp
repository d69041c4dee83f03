// DR reader: preparing a data mover for a volume and walking it object by object.
#include "DataMover2/DataMoverBase.h"

void DataMoverBaseTapeCat::DrReaderSetAccessPath(char*) {}
void DataMoverBaseTapeCat::DrReaderSetMediaType(int) {}
int DataMoverBaseTapeCat::DrReaderInitRestoreMedia() { return -1; }
int DataMoverBaseTapeCat::DrReaderSetVolumeBlockSize(int) { return -1; }
int DataMoverBaseTapeCat::DrReaderInitCatalogOperation(int) { return -1; }
int DataMoverBaseTapeCat::DrReaderGetChunkInformation(DrReaderMetaData&, bool&, bool) { return -1; }
bool DataMoverBaseTapeCat::DrReaderIgnoreError(bool&) { return false; }
void DataMoverBaseTapeCat::DrReaderSetStartingFileMarkerNumber(int) {}
int DataMoverBaseTapeCat::DrReaderGetMetaDataTypeAtFileMarker(int, int&, bool&) { return -1; }
void DataMoverBaseTapeCat::DrReaderSetNDMPInformation(std::string const&, std::string const&, std::string const&) {}
void DataMoverBaseTapeCat::GenerateMetadata(char*, long) {}
int DataMoverBaseTapeCat::DrReaderDetectChunkMapTrailer(long long&, long long&, bool&) { return -1; }

#include "DR/CDRRestoreUtil.h"
#include "DataMover2/DrReaderMetaData.h"

bool CDRRestoreUtil::CatalogOperation() { return false; }
bool CDRRestoreUtil::InitializeDrReader() { return false; }
int CDRRestoreUtil::ReadRestartString(TapeCatRestartStr&) { return 0; }
bool CDRRestoreUtil::WriteRestartString(TapeCatRestartStr) { return false; }
bool CDRRestoreUtil::FillArchiveFileMetada(DrReaderMetaData*) { return false; }
bool CDRRestoreUtil::FillChunkMetadata(DrReaderMetaData*) { return false; }
bool CDRRestoreUtil::AppendOracleCatalog() { return false; }
void CDRRestoreUtil::printDRMetaData(DrReaderMetaData*) {}

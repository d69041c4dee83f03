#pragma once
// What each capture row holds of the catalogue's records. The export decides which rows to
// write and when; these only fill a freshly constructed row.
#include <cstddef>
#include <cstdint>

#include "DR/DRDatabase.h"
#include "tape_catalog/TapeCatRecords.h"

namespace tapecat {

// UTF-8 text into wide characters with a wide terminator, whatever the process locale; false
// (out all zero) when the text is not valid UTF-8 or does not fit `capacity` characters.
bool Utf8ToWide(char const* text, size_t textCapacity, wchar_t* out, size_t capacity);

// False: the client name is not valid UTF-8; the row must not be written.
bool FillClient(APP_Client_t& row, AFileMetaDataRec const& af);
void FillApplication(APP_Application_t& row, AFileMetaDataRec const& af);
void FillArchFile(ArchFile_t& row, AFileMetaDataRec const& af);
void FillChunkMapping(ArchChunkMapping_t& row, AFileMetaDataRec const& af, AFileChunkMapRec const& map,
                      ChunkInfoRec const& chunk);
void FillChunk(ArchChunk_t& row, AFileMetaDataRec const& af, ChunkInfoRec const& chunk);
void FillVolume(MMVolume_t& row, ChunkInfoRec const& chunk, OMLDataRec const& label);
void FillMedia(MMMedia_t& row, int mediaId, OMLDataRec const& label);
void FillBkpStats(JMBkpStats_t& row, AFileMetaDataRec const& af);
// False: the data-key text does not fit the row's field; the row must not be written.
bool FillFileCopy(ArchFileCopy_t& row, AFileMetaDataRec const& af, uint32_t chunkMaps, uint64_t physicalSize,
                  uint64_t logicalSize);
// adminDomainIdText: of the last label record read, as a terminated text (the label's field
// may fill its width without one).
void FillArdmesh(APP_Ardmesh_t& row, char const* adminDomainIdText);

}  // namespace tapecat

// The example host's choice of disk and tape volumes, and what it says of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/server/ZQMediaManager.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhost {

// A lost or damaged engine of the store in volumeFolder; `damage` names the row, when one is.
int FailEngineUnusable(HostError& error, int state, std::string const& enginePath, std::string const& volumeFolder,
                       std::string const& damage = {});
void NameEngineRowDamage(HostError& error);
// The folder a disk volume is recorded on, and its own folder in it, named as FolderName names
// the folders the user gives.
std::string RecordedFolder(ZQMMGroupVolume const& v);
std::string RecordedVolumeFolder(ZQMMGroupVolume const& v);
int GroupVolumes(int group, std::vector<ZQMMGroupVolume>& out, HostError& error);
int UseVolume(std::string const& folder, int blockKB, bool dedup, Notice const& notice, HostError& error);
// Refuses a backup's volume folder (named as given, and whole) that is a volume's own folder or
// lies inside one, naming the folder to give.
int RefuseFolderOfAVolume(std::string const& given, std::string const& folder, HostError& error);
// Whether the folder is a volume's own: named "V_<id>", it holds a volume label or a dedup
// store's marker.
bool IsVolumeFolder(std::filesystem::path const& folder);
// A volume's folder, when it is there, and its chunk folders, each named by its own path or,
// namedByVolume, by the volume's.
void AddVolumeFolders(std::filesystem::path const& folder, FolderIds& out, bool namedByVolume);
// The folders of this platform home's disk volumes that are there, and their chunk folders, each
// named by its volume's folder; none in a home without its central database.
int HomeVolumeFolders(FolderIds& out, HostError& error);
// The dedup backup, whose volume UseVolume made active, as one of its store's writers.
int HoldStore(std::unique_ptr<StoreWriting>& writing, HostError& error);
int UseTapeVolumes(std::string const& drive, std::vector<std::string> const& barcodes, int blockKB,
                   HostError& error);
bool OnTape(ArchiveFileListing const& known);
bool OnDedupStore(ArchiveFileListing const& known);
int KnowDedupMountPaths(HostError& error);
std::string FewerFileMarks(int32_t volumeId);
// The same of the lab's cartridge of that barcode, against the file marks recorded on it.
std::string FewerFileMarks(std::string const& barcode, int64_t recorded);
std::string FewerFileMarks(std::vector<int64_t> const& volumeIds);
std::string VolumeName(int32_t volumeId);
std::string RoomLeft(int32_t volumeId);
int64_t OfferRoomMade(int32_t volumeId, int64_t keptFreeMB);
std::string WhatIsFull(std::string const& folder, std::vector<std::string> const& barcodes);
std::string MoreCartridges();
// Why a chunk of the dedup store in volumeFolder would not open, told from its files: its
// folder or metadata file gone, or the chunk header that begins the file unreadable; empty
// when none of these.
std::string ChunkFileCause(std::string const& volumeFolder, uint64_t chunkId);

}  // namespace dmhost

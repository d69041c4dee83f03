// The example host's choice of disk and tape volumes, and what it says of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/server/ZQMediaManager.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhost {

// A lost or damaged engine of the store in volumeFolder; `damage` names the row, when one is.
int FailEngineUnusable(HostError& error, int state, std::string const& enginePath, std::string const& volumeFolder,
                       std::string const& damage = {});
void NameEngineRowDamage(HostError& error);
int GroupVolumes(int group, std::vector<ZQMMGroupVolume>& out, HostError& error);
int UseVolume(std::string const& folder, int blockKB, bool dedup, Notice const& notice, HostError& error);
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
std::string WhatIsFull(std::string const& folder, std::vector<std::string> const& barcodes);
std::string MoreCartridges();

}  // namespace dmhost

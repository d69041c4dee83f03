/*
 * Spells the names of volume folders, chunk folders and the files inside them, joins them into
 * paths and reports whether such paths exist. The path builders and the existence checks take
 * their names from the same formatting functions, so a change of spelling there reaches them all.
 * The checks end in one helper that answers 1, 0 or -1 and logs failures to a shared debug object.
 * Going the other way, a parser recovers the mount path and volume number from a full path, so it
 * has to stay in step with the folder names.
 */
#include "MediaFileSystem/SingleInstancerNames.h"

#include <cstdlib>
#include <cstring>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqFormat.h"
#include "platform/log/EvDebug.h"

namespace sifs {

namespace {

// The object is created on the first call, so it does not depend on the order in which static
// objects of different sources are set up.
EvDebug& NamesDebug() {
    static EvDebug debug;
    return debug;
}

// Returns 1 for present, 0 for absent and -1 if the check itself failed. Since -1 counts as true
// in a plain condition, callers should compare with 1 or handle -1 separately.
int Exists(char const* function, std::string const& path) {
    bool exists = false;
    CYjError error = CYjPath::Exists(path.c_str(), exists);
    if (error.IsError()) {
        NamesDebug().debug(1, "%s: Error in determining whether the file [%s] exists or not, error=%s", function,
                             path.c_str(), error.AsString().c_str());
        return -1;
    }
    return exists ? 1 : 0;
}

std::string ChunkFolder(std::string const& mountPath, uint32_t volumeId, uint64_t chunkId) {
    return CYjPath::Append(CYjPath::Append(mountPath, GetVolumeDirName(volumeId)), GetChunkDirName(chunkId));
}

}  // namespace

// ParseMountPathAndVolId searches for this "V_" prefix and reads the decimal number behind it, so
// the two must change together.
std::string GetVolumeDirName(uint32_t volumeId) { return ZqFormat("V_%u", volumeId); }

std::string GetChunkDirName(uint64_t chunkId) {
    return ZqFormat("CHUNK_%llu", static_cast<unsigned long long>(chunkId));
}

std::string GetChunkMetadataName(uint64_t chunkId) {
    return ZqFormat("CHUNK_META_DATA_%llu", static_cast<unsigned long long>(chunkId));
}

std::string GetChunkMapTrailerName(uint64_t chunkId) {
    return ZqFormat("%s%llu", kChunkMapTrailerPrefix, static_cast<unsigned long long>(chunkId));
}

// The number is padded to at least three digits: 7 ends in _007, while 1234 keeps its four digits.
std::string GetSFileContainerName(uint32_t sfileNumber) {
    return ZqFormat("%s_%03d", kSFileContainerBase, static_cast<int32_t>(sfileNumber));
}

std::string GetSFileIndexName() { return std::string(kSFileContainerBase) + kIndexSuffix; }

// The first letter carries the deduplicated flag: offsets 100 and 200, object 3 and object offset
// 400 give SFILE_100-200_3-400, or NFILE_100-200_3-400 without the flag.
std::string GetSIFileName(uint64_t afOffset, uint64_t metaOffset, int32_t objectNumber, uint64_t objectOffset,
                          bool deduplicated) {
    return ZqFormat("%cFILE_%llu-%llu_%d-%llu", deduplicated ? 'S' : 'N', static_cast<unsigned long long>(afOffset),
                    static_cast<unsigned long long>(metaOffset), objectNumber,
                    static_cast<unsigned long long>(objectOffset));
}

// Matches both the S and the N form for one first offset. The dash right after the number keeps 10
// from matching 100. The field order must follow GetSIFileName.
std::string GetSIFilePattern(uint64_t afOffset) {
    return ZqFormat("?FILE_%llu-*_*-*", static_cast<unsigned long long>(afOffset));
}

std::string GetObjectFileName(int32_t objectNumber, int64_t first, int64_t second) {
    return ZqFormat("FILE_%d_%lld-%lld", objectNumber, static_cast<long long>(first), static_cast<long long>(second));
}

// Leaves the object number and the second value of GetObjectFileName open; the underscore and dash
// around the first value make it match as a whole number.
std::string GetObjectFilePattern(int64_t first) { return ZqFormat("FILE_*_%lld-*", static_cast<long long>(first)); }

// Expects a bare name, since the prefix is compared from the first character. CHUNK_META_DATA_5
// passes, but the same name with the index suffix does not.
bool IsCollectedFile(char const* name) {
    return std::strncmp(name, "CHUNK", 5) == 0 && std::strstr(name, kIndexSuffix) == nullptr;
}

// The two trailers lie directly in the volume folder, while the other files lie in the chunk
// folder below it.
SChunkPaths BuildChunkPaths(std::string const& volumeFolder, uint64_t chunkId) {
    std::string const base = convertSlashes(volumeFolder.c_str());
    SChunkPaths p;
    p.strChunkDir = CYjPath::Append(base, GetChunkDirName(chunkId));
    p.strMetaDataFile = CYjPath::Append(p.strChunkDir, GetChunkMetadataName(chunkId));
    // The suffix is part of the file name, so it is added as text and not joined as a path
    // component.
    p.strMetaDataIdxFile = p.strMetaDataFile + kIndexSuffix;
    p.strSFileIdxFile = CYjPath::Append(p.strChunkDir, GetSFileIndexName());
    p.strNonSIFile = CYjPath::Append(p.strChunkDir, kNFileContainerName);
    p.strChunkMapTrailer = CYjPath::Append(base, GetChunkMapTrailerName(chunkId));
    p.strMediaTrailer = CYjPath::Append(base, kMediaTrailerName);
    return p;
}

std::string GetSFilePath(std::string const& chunkDir, uint32_t sfileNumber) {
    return CYjPath::Append(chunkDir, GetSFileContainerName(sfileNumber));
}

int DoesVolFolderExist(std::string mountPath, uint32_t volumeId) {
    return Exists("SingleInstancer_FS::DoesVolFolderExist", CYjPath::Append(mountPath, GetVolumeDirName(volumeId)));
}

int DoesChunkFolderExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId) {
    return Exists("SingleInstancer_FS::DoesChunkFolderExist", ChunkFolder(mountPath, volumeId, chunkId));
}

int DoesChunkMetadataExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId) {
    return Exists("SingleInstancer_FS::DoesChunkMetadataExist",
                  CYjPath::Append(ChunkFolder(mountPath, volumeId, chunkId), GetChunkMetadataName(chunkId)));
}

// Looks only for the S form of the name; if just the N form exists, the answer is 0.
int DoesPrimaryFileExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId, uint64_t afOffset,
                         uint64_t metaOffset, int32_t objectNumber, uint64_t objectOffset) {
    return Exists("SingleInstancer_FS::DoesPrimaryFileExist",
                  CYjPath::Append(ChunkFolder(mountPath, volumeId, chunkId),
                                  GetSIFileName(afOffset, metaOffset, objectNumber, objectOffset, true)));
}

}  // namespace sifs

// With LIB standing for the library folder, /mnt/LIB/V_12/CHUNK_3 gives /mnt/LIB and 12. Searching
// behind the library folder keeps a "V_" in an earlier folder from being taken for the volume. On
// false both outputs are unchanged.
bool ParseMountPathAndVolId(std::string const& path, std::string& mountPath, uint32_t& volumeId) {
    size_t const library = path.find(sifs::kLibraryFolder);
    if (library == std::string::npos) return false;
    size_t const slash = path.find('/', library);
    if (slash == std::string::npos) return false;
    size_t const volume = path.find("V_", slash);
    if (volume == std::string::npos) return false;
    // "V_" is searched from the '/' on, so one character always precedes it.
    mountPath = path.substr(0, volume - 1);
    // Skips the two characters of "V_"; the conversion stops at the first non-digit, so the rest
    // of the path does no harm.
    volumeId = static_cast<uint32_t>(std::strtoul(path.c_str() + volume + 2, nullptr, 10));
    return true;
}

// Gives C callers 1 or 0 in place of a bool; a null info yields the same 0 as a failed lookup.
extern "C" int LookupMountPathInfo(int mountPathId, int domainId, SMountInfo* info) {
    if (!info) return 0;
    return media_fsTapeCat::LookupMPInfoFromReg(mountPathId, domainId, *info) ? 1 : 0;
}

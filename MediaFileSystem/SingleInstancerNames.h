#pragma once
// Folder tree and file names of the deduplicated store. Every name that carries a number
// comes from here, so the writer and the readers build the same tree:
//
//   mount path / V_<vol> / CHUNK_<chunk> / CHUNK_META_DATA_<chunk>[.idx]
//                                        / SFILE_CONTAINER_<nnn>, SFILE_CONTAINER.idx
//                                        / NFILE_CONTAINER
//                       / CHUNKMAP_TRAILER_<chunk>, MEDIA_TRAILER
//                       / .zqsivolume (the volume holds a dedup store)
//
// The writer is handed the volume folder as its base path; readers start from the bare
// mount path and add GetVolumeDirName themselves.
#include <cstdint>
#include <string>

struct SMountInfo;

namespace sifs {

// Names used as they stand.
inline constexpr char kLibraryFolder[] = "ZQ_MAGNETIC";
inline constexpr char kMediaTrailerName[] = "MEDIA_TRAILER";
inline constexpr char kChunkMapTrailerPrefix[] = "CHUNKMAP_TRAILER_";
inline constexpr char kSFileContainerBase[] = "SFILE_CONTAINER";
inline constexpr char kNFileContainerName[] = "NFILE_CONTAINER";
inline constexpr char kIndexSuffix[] = ".idx";
// Marker file of a volume folder that holds a dedup store; only its presence counts.
inline constexpr char kDedupVolumeMarker[] = ".zqsivolume";

// "V_<id>".
std::string GetVolumeDirName(uint32_t volumeId);
// "CHUNK_<id>".
std::string GetChunkDirName(uint64_t chunkId);
// "CHUNK_META_DATA_<id>".
std::string GetChunkMetadataName(uint64_t chunkId);
// "CHUNKMAP_TRAILER_<id>": beside the chunk folders, not inside them.
std::string GetChunkMapTrailerName(uint64_t chunkId);
// "SFILE_CONTAINER_" and the number with at least three digits (001, 042, 1000).
std::string GetSFileContainerName(uint32_t sfileNumber);
// "SFILE_CONTAINER.idx": the chunk's index of its SFile containers.
std::string GetSFileIndexName();
// Data file of the older per-object layout: 'S' (deduplicated) or 'N', then
// "FILE_<archive-file offset>-<metadata offset>_<object number>-<object offset>".
std::string GetSIFileName(uint64_t afOffset, uint64_t metaOffset, int32_t objectNumber, uint64_t objectOffset,
                          bool deduplicated);
// Shell pattern of the per-object data files of one archive-file offset, either kind.
std::string GetSIFilePattern(uint64_t afOffset);
// Data file of the oldest per-object layout: "FILE_<object number>_<first>-<second>".
std::string GetObjectFileName(int32_t objectNumber, int64_t first, int64_t second);
// Shell pattern of the oldest per-object data files whose first number is given.
std::string GetObjectFilePattern(int64_t first);

// The files a catalogue run lists on a store: chunk metadata files and chunk-map trailers
// (names that begin "CHUNK"), never their index files (".idx" anywhere in the name).
bool IsCollectedFile(char const* name);

// Paths of one chunk below a volume folder, as the writer and the chunk open keep them.
struct SChunkPaths {
    std::string strChunkDir;          // base / CHUNK_<chunk>
    std::string strMetaDataFile;      // chunk folder / CHUNK_META_DATA_<chunk>
    std::string strMetaDataIdxFile;   // metadata file + ".idx"
    std::string strSFileIdxFile;      // chunk folder / SFILE_CONTAINER.idx
    std::string strNonSIFile;         // chunk folder / NFILE_CONTAINER
    std::string strChunkMapTrailer;   // base / CHUNKMAP_TRAILER_<chunk>
    std::string strMediaTrailer;      // base / MEDIA_TRAILER
};
// The volume folder may come from outside the store: backslashes become slashes first.
SChunkPaths BuildChunkPaths(std::string const& volumeFolder, uint64_t chunkId);
// chunk folder / SFILE_CONTAINER_<nnn>.
std::string GetSFilePath(std::string const& chunkDir, uint32_t sfileNumber);

// Whether the path below the mount path exists: 1 yes, 0 no, -1 when that cannot be told
// (one debug-log line). Never raises.
int DoesVolFolderExist(std::string mountPath, uint32_t volumeId);
int DoesChunkFolderExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId);
int DoesChunkMetadataExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId);
int DoesPrimaryFileExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId, uint64_t afOffset,
                         uint64_t metaOffset, int32_t objectNumber, uint64_t objectOffset);

}  // namespace sifs

// Splits a path holding a volume folder below the library folder into the mount path
// (the text before the separator ahead of "V_") and the volume id; ".../ZQ_MAGNETIC/V_17"
// and ".../ZQ_MAGNETIC/V_17/CHUNK_5" both give 17. false, with both outputs untouched,
// when the path has no "ZQ_MAGNETIC", no '/' after it, or no "V_" after that.
bool ParseMountPathAndVolId(std::string const& path, std::string& mountPath, uint32_t& volumeId);

// Mount-path lookup for other modules of the media host: nonzero when the registry
// describes the mount path and the record was filled.
extern "C" int LookupMountPathInfo(int mountPathId, int domainId, SMountInfo* info);

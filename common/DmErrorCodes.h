#pragma once
// Error codes of the data mover and the media file systems (mostly 30001 to 30080), each
// declared once and used by name; those the media manager's conversions know are declared
// with its numbers and named here.
#include <cstdint>

#include "platform/server/MMErrorCodes.h"

namespace DmErr {

inline constexpr int64_t kInvalidMediaGroup = MMErr::kInvalidMediaGroup;
inline constexpr int64_t kSetFocus = 30002;
inline constexpr int64_t kNoClientName = 30003;
inline constexpr int64_t kMsgInstanceInit = 30005;
// The same number when the reservation monitor cannot be reached.
inline constexpr int64_t kMonitorUnavailable = kMsgInstanceInit;
inline constexpr int64_t kRestoreCreate = 30006;
inline constexpr int64_t kCreateNotInitialized = 30007;
inline constexpr int64_t kArchFileInfo = 30008;
inline constexpr int64_t kAppManagerInit = 30009;
inline constexpr int64_t kAppType = 30010;
inline constexpr int64_t kAppClient = 30011;
inline constexpr int64_t kAppClientName = 30012;
inline constexpr int64_t kMediaObjectNull = 30013;
inline constexpr int64_t kMaxChunkSize = 30014;
inline constexpr int64_t kArdhiveVersion = 30015;
// No chunk id from the archive manager, or one handed back on a medium that cannot append.
inline constexpr int64_t kNewChunkId = 30016;
inline constexpr int64_t kChunkReuse = kNewChunkId;
inline constexpr int64_t kTagHeaderConvert = MMErr::kTagHeaderConvert;
inline constexpr int64_t kTagBufferSize = 30018;
inline constexpr int64_t kArchFileNotInChunk = 30019;
inline constexpr int64_t kChunkClosedGet = 30020;
inline constexpr int64_t kChunkClosedReset = 30021;
inline constexpr int64_t kAuxLazyCreate = 30022;
inline constexpr int64_t kArchFileNotInMap = 30024;
// A restore seek that cannot reach its offset, or a chunk record that does not cover it.
inline constexpr int64_t kSeekFailed = 30025;
inline constexpr int64_t kArchFileNotFound = 30026;
inline constexpr int64_t kChunkInfoCreate = 30028;
inline constexpr int64_t kFileNumberAfterCreate = 30029;
inline constexpr int64_t kNoChunkDetails = 30030;
inline constexpr int64_t kInvalidVolumeForChunk = 30031;
// A chunk that cannot be read back: its header, or data ending before its recorded size.
inline constexpr int64_t kChunkRead = MMErr::kChunkRead;
inline constexpr int64_t kCloseChunkFill = 30034;
inline constexpr int64_t kCloseChunkCommit = 30035;
inline constexpr int64_t kChunkClosedOnArchFiles = 30036;
inline constexpr int64_t kCloseArchFile = 30037;
inline constexpr int64_t kFileNumberAfterClose = 30038;
inline constexpr int64_t kResetCloseState = 30039;
inline constexpr int64_t kChunkInfoUpdate = 30040;
inline constexpr int64_t kTrailerBuild = 30033;
inline constexpr int64_t kInvalidMediaType = 30041;
inline constexpr int64_t kAlreadyInitialized = 30042;
inline constexpr int64_t kNoBlockSize = 30043;
inline constexpr int64_t kPathTooLong = 30044;
inline constexpr int64_t kFileMarkUpdate = 30045;
inline constexpr int64_t kNeverInitialized = 30046;
inline constexpr int64_t kUnknownKind = 30047;
inline constexpr int64_t kNoCentralServer = 30048;
inline constexpr int64_t kZeroWrite = 30050;
inline constexpr int64_t kNoCollectFile = 30053;
inline constexpr int64_t kCollectFileRead = 30054;
inline constexpr int64_t kEndOfMountPath = 30055;
inline constexpr int64_t kCollectFileCreate = 30056;
inline constexpr int64_t kCollectFileReopen = 30057;
inline constexpr int64_t kTraverse = 30058;
// A DR scan's object at a file number: a chunk-map trailer without a usable size, an object
// of no known kind (or a chunk header older than dedup chunks), a text that does not parse.
inline constexpr int64_t kDrTrailerSize = 30059;
inline constexpr int64_t kDrUnknownObject = 30060;
inline constexpr int64_t kDrParse = 30061;
// A DR scan's peek on a virtual tape came back short: taken as the end of the media.
inline constexpr int64_t kDrVirtualTapeEnd = 797;
inline constexpr int64_t kSetVolumeForChunk = 30062;
// An auxiliary copy of a deduplicated chunk that holds several archive files.
inline constexpr int64_t kDedupAuxCopyMultiplexed = 30064;
// The archive manager gave no start offset for the archive file an auxiliary copy created.
inline constexpr int64_t kDedupAuxCopyStartOffset = 30065;
inline constexpr int64_t kHwEncryptionUnsupported = MMErr::kHwEncryptionUnsupported;
inline constexpr int64_t kHwEncryptionEnable = MMErr::kHwEncryptionEnable;
inline constexpr int64_t kHwEncryptionDisable = 30071;
// No spare media to span to after the volume answered full.
inline constexpr int64_t kNoSpareMediaToSpan = 30076;
// A guard word around a write cache of the dedup store changed.
inline constexpr int64_t kCacheCorrupt = 30077;
inline constexpr int64_t kMountPathLookup = 30079;
inline constexpr int64_t kCargohostVersion = 30080;
// A record's data does not match the CRC in its tag header.
inline constexpr int64_t kDataCrcMismatch = MMErr::kDataCrcMismatch;
// Mount path named by the media manager, as this media host sees it: offline in the
// central server's list, in that list but not in this host's registry, in the registry
// but not in the list (or in neither), and no list (or no media object) to look in.
inline constexpr int64_t kMountPathOffline = 68050;
inline constexpr int64_t kMountPathNotInRegistry = 68051;
inline constexpr int64_t kMountPathNotInList = 68052;
inline constexpr int64_t kMountPathListUnavailable = 68053;
// The cloud store of a direct-to-cloud stream cannot be reached from this media host.
inline constexpr int64_t kSkiplaneCloudNotAccessible = 84100;
// A NAS filer's block write failed because the filer could not connect back to this host.
inline constexpr int64_t kFilerCannotConnect = 0x2700006e;


// Interface results of the data mover's entry points.
inline constexpr int kDmCannotMount = 5001;
inline constexpr int kDmNoMediaToWrite = 5002;
inline constexpr int kDmInitFailure = 5006;
inline constexpr int kDmCreateFailure = 5007;
inline constexpr int kDmInvalidOperation = 5010;
inline constexpr int kDmChunkAfterOffset = 5011;

}  // namespace DmErr

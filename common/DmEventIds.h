#pragma once
// Job pending reasons and job events the data mover raises, each declared once; those the
// media manager's conversion also gives are declared with its events and named here.
#include <cstdint>

#include "platform/server/MMEventIds.h"

namespace DmEvent {

// Pending reasons.
inline constexpr int kInvalidMediaGroup = MMEvent::kInvalidMediaGroup;
inline constexpr int kSetFocus = 0x28000011;
inline constexpr int kNoClientName = 0x28000012;
inline constexpr int kNoMemory = MMEvent::kNoMemory;
inline constexpr int kMsgInstanceInit = 0x28000014;
inline constexpr int kNotInitializedForRead = 0x28000015;
inline constexpr int kNotInitializedForCreate = 0x28000016;
inline constexpr int kArchFileInfo = 0x28000017;
inline constexpr int kNoMediaObject = 0x28000018;
inline constexpr int kMaxChunkSize = 0x28000019;
inline constexpr int kArdhiveVersion = 0x2800001a;
inline constexpr int kNoNewChunkId = 0x2800001b;
inline constexpr int kTagHeaderConvertWrite = 0x2800001c;
inline constexpr int kTagHeaderBufferSize = 0x2800001d;
inline constexpr int kArchFileNotInChunk = 0x2800001e;
inline constexpr int kSeekFailed = 0x2800001f;
inline constexpr int kBadTagDataOnRead = MMEvent::kBadTagDataOnRead;
inline constexpr int kChunkInfoReset = 0x28000021;
inline constexpr int kFileMarkForChunk = 0x28000022;
inline constexpr int kChunkHeaderOrMediaType = 0x28000023;
inline constexpr int kChunkDetails = 0x28000024;
inline constexpr int kInvalidVolumeForChunk = 0x28000025;
inline constexpr int kChunkHeaderParse = 0x28000026;
inline constexpr int kCloseChunkUpdate = 0x28000027;
inline constexpr int kCloseArchFileUpdate = 0x28000028;
inline constexpr int kFileNumberForClose = 0x28000029;
inline constexpr int kUnknownMediaType = 0x2800002a;
inline constexpr int kSetVolumeForChunk = 0x28000033;
inline constexpr int kReservationInvalid = 0x28000037;
inline constexpr int kMonitorRegistration = 0x28000038;
inline constexpr int kIndexRestoreNotice = 0x2800003b;  // leaves the mover valid
inline constexpr int kDedupAuxCopyArchFiles = 0x2800003d;
inline constexpr int kDedupAuxCopyStartOffset = 0x2800003e;
inline constexpr int kHwEncryptionUnsupported = MMEvent::kHwEncryptionUnsupported;
inline constexpr int kHwEncryptionEnable = MMEvent::kHwEncryptionEnable;
inline constexpr int kHwEncryptionDisable = 0x28000063;
inline constexpr int kDedupDirtyFlag = 0x2800006e;
inline constexpr int kMountForWrite = 0x28000073;
inline constexpr int kNoSpareMedia = 0x28000075;
inline constexpr int kDedupDbConnect = 0x28000076;
inline constexpr int kDedupDbCorrupt = 0x28000078;
inline constexpr int kDedupRead = 0x2800007d;
inline constexpr int kDedupDbPathNotMounted = 0x2800007e;
// A filer that cannot connect back to this host; arguments: the filer's and this host's names.
inline constexpr int kFilerCannotConnect = 0x27000121;
// Direct-to-cloud writing switched off for a client; arguments: client name, mount path
// and the days it was unreachable.
inline constexpr int32_t kSkiplaneDisabled = 0x40000449;
inline constexpr int kAuxCopyReadError = 0x3e0001d5;
inline constexpr int kDataCrcFailure = 0x3e00058d;

// Job events of the data mover's states (0 to 12, 8 unnamed) and of a stuck mover.
inline constexpr uint32_t kStateInvalid = 0x2000015a;
inline constexpr uint32_t kStateUninitialized = 0x2000015b;
inline constexpr uint32_t kStateInitializing = 0x2000015c;
inline constexpr uint32_t kStateMounting = 0x2000015d;
inline constexpr uint32_t kStateInitialized = 0x2000015e;
inline constexpr uint32_t kStateSeek = 0x2000015f;
inline constexpr uint32_t kStateWrite = 0x20000160;
inline constexpr uint32_t kStateRead = 0x20000161;
inline constexpr uint32_t kStateNetwork = 0x20000162;
inline constexpr uint32_t kStateCreate = 0x20000163;
inline constexpr uint32_t kStateOpen = 0x20000164;
inline constexpr uint32_t kStateCloseChunk = 0x20000165;
inline constexpr uint32_t kStateUnknown = 0x20000166;
inline constexpr uint32_t kDataMoverStuck = 0x20000167;

}  // namespace DmEvent

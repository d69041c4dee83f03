// The example host's read of an archive file back, record by record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/crypto/Zqc.h"
#include "tools/dmhost/DmHostSession.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostKeys.h"
#include "tools/dmhost/DmHostMover.h"
#include "tools/dmhost/DmHostServer.h"
#include "tools/dmhost/DmHostVolumes.h"
#include "tools/dmhost/DmHostWaits.h"

namespace dmhost {

// The plain mover hands out a record whole on one header request and says "nothing more"
// once; the deduplicating mover serves the header and the data on separate requests, and a
// header request that returns no bytes ends a chunk, so only a second one in a row, or the
// archive manager's size reached, ends the archive file.
template <class Mover>
inline constexpr bool kSeparateRequests = false;
template <>
inline constexpr bool kSeparateRequests<DedupHostMover> = true;

// A read of a dedup archive file that goes on behind a damaged stored block or a chunk it
// cannot read (verify's): the archive-file offset it starts at, the offset of the first record
// of each stored block it handed out by primary, the block it failed in when it failed in one,
// and the chunk it failed in (0: none).
struct ReadOn {
    uint64_t from = 0;
    std::map<uint64_t, uint64_t> blockAt;
    std::optional<DamagedBlock> damaged;
    uint64_t failedChunk = 0;
};

// Reads the archive file record by record; each record goes to the visitor, decrypted with
// the archive file's cipher when it is encrypted. What was read must come to the size the
// archive manager holds.
template <class Mover, class Visitor>
int ReadArchiveFileWith(ArchiveFileListing const& known, ZqcBlockCipher* cipher, StreamSummary& summary,
                        HostError& error, Notice const& notice, Visitor&& visit, ReadOn* on = nullptr) {
    int const afId = static_cast<int>(known.afId);
    HostAttributes crc(ZQMMhostInfo::kAttrCrcOnMedia);
    Mover dm;
    ReadWaitNotices const waits(dm, notice, OnTape(known) ? kCartridge : kDiskVolume);
    DriveLineWait const line(notice);
    StopRelay const relay(dm);
    // A stop ends the stream wherever it stood, also in a wait for media: the mover's text
    // then tells only that its wait was cut short.
    auto failed = [&](int r, std::string const& what) {
        if (int const stop = StopSignal(); stop != 0)
            return FailStopped(error, stop, "Reading archive file " + std::to_string(afId));
        FailFrom(error, dm, r, what);
        if constexpr (kSeparateRequests<Mover>) {
            if (on) on->failedChunk = static_cast<uint64_t>(dm.GetChunkId());
            if (DamagedBlock d; on && dm.FailedInDamagedBlock(summary.streamBytes, d)) on->damaged = d;
            // The media object's text for a chunk that would not open names a folder, not
            // the file that failed nor why.
            auto const v = ZQMMGroups::Volume(dm.ChunkNotOpenedOn());
            if (std::string const cause = v ? ChunkFileCause(ZQMMGroups::VolumeFolder(*v), dm.GetChunkId()) : "";
                !cause.empty())
                error.text = what + ": " + dm.OwnErrorText() + ": " + cause;
        }
        return -1;
    };
    _JobContext ctx;
    ctx.jobId = NewJobId();
    if (int const r = dm.Init(hostkit::InitParams(kHostIds, ctx.jobId, false), &ctx); r != 0)
        return FailFrom(error, dm, r, "Starting the restore");
    dm.KeepReadMountWaitsFinite();
    if (int const r = dm.Open(hostkit::OpenParams(kHostIds, afId)); r != 0)
        return failed(r, "Opening the archive file");
    if (on && on->from != 0) {
        if (int const r = dm.Seek(static_cast<long long>(on->from), false); r != 0)
            return failed(r, "Reading archive file " + std::to_string(afId) + " on from offset " +
                                 std::to_string(on->from));
        summary.streamBytes = on->from;
    }
    summary.afId = afId;
    // Where a failure lies, for the operator who looks at the media (and for a read that goes
    // on behind the chunk).
    auto where = [&] {
        if (on) on->failedChunk = static_cast<uint64_t>(dm.GetChunkId());
        return "Reading archive file " + std::to_string(afId) + ", chunk " + std::to_string(dm.GetChunkId());
    };
    std::vector<char> buffer(kMaxTagRecordBytes);
    bool endOfChunk = false;
    for (;;) {
        if (int const stop = StopSignal(); stop != 0)
            return FailStopped(error, stop, "Reading archive file " + std::to_string(afId));
        DMReadParams rp;
        rp.readTagHeader = true;
        if (int const r = dm.Read(buffer.data(), rp, !kSeparateRequests<Mover>); r != 0) return failed(r, where());
        if (rp.physicalBytesRead == 0) {
            if (!kSeparateRequests<Mover> || endOfChunk || summary.streamBytes >= static_cast<uint64_t>(known.physSize))
                break;
            endOfChunk = true;
            continue;
        }
        endOfChunk = false;
        if (rp.physicalBytesRead < kTagHeaderSize)
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record shorter than its header");
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
        size_t const length = TagDataLengthNBO(h);
        if (length + kTagHeaderSize > buffer.size())
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record longer than any written");
        if constexpr (kSeparateRequests<Mover>) {
            if (rp.physicalBytesRead != kTagHeaderSize)
                return Fail(error, DmErr::kTagHeaderConvert, where() + ": a header request returned more than a header");
            dm.NoteHandedOut(summary.streamBytes, true);
            if (uint64_t const block = dm.BlockPrimary(); on && block != 0)
                on->blockAt.emplace(block, summary.streamBytes);
            if (length > 0) {
                DMReadParams dp;
                dp.physicalBytesToBeRead = static_cast<int32_t>(length);
                dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
                if (int const r = dm.Read(buffer.data() + kTagHeaderSize, dp, false); r != 0)
                    return failed(r, where());
                if (dp.physicalBytesRead != static_cast<int32_t>(length))
                    return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record cut short");
                dm.NoteHandedOut(summary.streamBytes, false);
            }
            rp.physicalBytesRead = static_cast<int32_t>(kTagHeaderSize + length);
        } else if (length + kTagHeaderSize > static_cast<size_t>(rp.physicalBytesRead)) {
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record cut short");
        }
        ++summary.records;
        if (dm.LastRecordHadCrc()) ++summary.crcRecords;
        summary.streamBytes += static_cast<uint64_t>(rp.physicalBytesRead);
        char* const data = buffer.data() + kTagHeaderSize;
        if ((zqbe::FromBE(h->enc_word) >> 16) == 0 && cipher &&
            hostkit::EncryptedKind(zqbe::FromBE(h->buf_type), length))
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": " + ClearRecordRefusal(afId));
        if ((zqbe::FromBE(h->enc_word) >> 16) != 0) {
            if (!cipher)
                return Fail(error, kRefused, where() + ": an encrypted record, and no key of archive file " +
                                                 std::to_string(afId) + " is held to open it");
            if (!Zqc::decryptTagData(data, data, static_cast<uint32_t>(length), h->enc_param2, h->enc_param1, cipher))
                return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record could not be decrypted");
        }
        if (int const r = visit(zqbe::FromBE(h->buf_type), data, length); r != 0) return r;
    }
    dm.Destroy(&ctx);
    if (static_cast<uint64_t>(known.physSize) != summary.streamBytes)
        return Fail(error, DmErr::kChunkRead,
                    "Archive file " + std::to_string(afId) + " read back " + std::to_string(summary.streamBytes) +
                        " bytes; the archive manager holds " + std::to_string(known.physSize));
    return 0;
}

// The mover by the kind of volume that holds the archive file. A closed archive file without
// a chunk or a byte (its sources held nothing to read) reads back as nothing: no mover has a
// chunk to open for it.
template <class Visitor>
int ReadArchiveFile(ArchiveFileListing const& known, ZqcBlockCipher* cipher, StreamSummary& summary, HostError& error,
                    Notice const& notice, Visitor&& visit, ReadOn* on = nullptr) {
    if (known.chunks == 0 && known.physSize == 0) {
        summary.afId = static_cast<int>(known.afId);
        return 0;
    }
    if (OnDedupStore(known)) {
        if (KnowDedupMountPaths(error) != 0) return -1;
        return ReadArchiveFileWith<DedupHostMover>(known, cipher, summary, error, notice,
                                                   std::forward<Visitor>(visit), on);
    }
    int const r = ReadArchiveFileWith<HostMover>(known, cipher, summary, error, notice, std::forward<Visitor>(visit));
    if (r == 0 || StopSignal() != 0) return r;
    if (std::string const line = FewerFileMarks(known.volumes); !line.empty())
        error.text = "Reading archive file " + std::to_string(known.afId) + ": " + line;
    return r;
}

}  // namespace dmhost

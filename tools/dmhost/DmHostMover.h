// The example host's hold on the data mover: ids, errors, the stream's clock and attributes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "platform/base/PlatformHome.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQMediaManager.h"
#include "tools/dmhost/DmHostSession.h"
#include "tools/dmhost/DmHostFiles.h"

namespace dmhost {

// A failure of the host itself, with the media manager's number for it.
constexpr int64_t kBadArgument = MMErr::kBadParameter;

constexpr hostkit::HostIds kHostIds{.mediaGroup = kMediaGroup,
                                    .ardmesh = kArdmesh,
                                    .appId = kAppId,
                                    .appType = kAppType,
                                    .archGroup = kArchGroup,
                                    .copy = kCopy,
                                    .streamId = 1,
                                    .client = kClient,
                                    .mediaHost = kMediaHost};

// The same for a stream onto the volumes of another media group.
constexpr hostkit::HostIds IdsOf(int mediaGroup) {
    hostkit::HostIds ids = kHostIds;
    ids.mediaGroup = mediaGroup;
    return ids;
}

// The mover as a host holds it: the error text the library left is the host's to show.
template <class Base>
class HostMoverOf : public Base {
public:
    template <class... Args>
    explicit HostMoverOf(Args... args) : Base(args...) {}
    std::string ErrorText() const {
        std::string text = this->FailureText();
        // A mount that kept finding another cartridge's label gave up: say after how long.
        if (this->getErrorCode() == MMErr::kWrongMediaMounted && MountWaitLimit() > 0 &&
            MountWaits() >= MountWaitLimit())
            text += " (gave up after " + std::to_string(MountWaits()) + " waits)";
        return text;
    }
    // The volume the stream writes, or the one it left while it waits for the next.
    int32_t VolumeId() const { return this->m_iVolumeId; }
    // The counted waits of the mount in progress, and their limit (0: none).
    int MountWaits() const { return this->m_iMountRetryCount; }
    int MountWaitLimit() const { return this->m_iMaxMountRetry; }
    // A disk volume the stream left full that has room again is one it may go back to.
    void MayTakeBack(int32_t volumeId) { std::erase(this->m_vecLeftVolumeIds, volumeId); }
    // The MB the disk volume the stream writes keeps free: at or below them it takes no chunk.
    int64_t KeptFreeMB() const {
        if (!this->m_bSingleInstanced) return RealMagneticFS::kReserveMB;
        ZQMMMediaInfoForDM const* info = this->m_zqmmReserveMount ? this->m_zqmmReserveMount->getMediaInfoForDM() : nullptr;
        return info ? info->m_nMinFreeSpaceMB : 0;
    }
    // Without DMReadMaxMountRetryVal a reading mover mounts again for as long as the media
    // manager approves: a user at the host would wait for ever, so it gets the backup's limit.
    // Out of line: inlined, GCC 12 at -O3 takes it for the other mover's body and warns that it
    // reaches past this one's end (a false alarm).
    [[gnu::noinline]] void KeepReadMountWaitsFinite() {
        ZQPlatformInfo info;
        unsigned long value = 0;
        if (this->m_iMode == 2 && info.getNumber(ZqRegNames::kCargohost, ZqRegNames::kDMReadMaxMountRetry, &value) == 0)
            this->m_iMaxMountRetry = ZQPI_Cargohost::kDefaultMaxMountRetry;
    }
    // Whether the record the last Read handed out had a CRC on media: the header handed
    // out has that flag cleared, the copy the mover checks against keeps it.
    bool LastRecordHadCrc() const {
        return (zqbe::FromBE(this->m_LastTagHeaderNBO.flags) & TAG_FLAG_CRC_PRESENT) != 0;
    }
};
using HostMover = HostMoverOf<DataMoverBaseTapeCat>;
// A stored block a read found damaged, and where the read can go on behind it.
struct DamagedBlock {
    uint64_t primaryId = 0;
    uint64_t chunkId = 0;  // the chunk whose SFile holds it
    uint64_t resumeAt = 0;  // the archive-file offset behind its records
    std::vector<unsigned long long> marked;  // the chunks the read marked bad for it
};

// A backup onto a dedup store: the mover writes to the deduplicating device. Read back, it
// tells where each stored block began in the archive file, so that a verify can go on behind
// one it found damaged.
class DedupHostMover : public HostMoverOf<DataMoverSingleInstancer> {
public:
    DedupHostMover() : HostMoverOf<DataMoverSingleInstancer>(true, false) {}
    // After a request that handed out the record whose header lies at `at`: the first record of
    // a linked block (its start tag and its header read from the SFile) marks where it began.
    void NoteHandedOut(uint64_t at, bool header) {
        if (header && m_bProcessingLink && m_nMetaBufUsed == 2 * static_cast<int32_t>(kTagHeaderSize))
            m_blockStart = at;
        m_lastInLink = m_bProcessingLink;
        m_lastUsed = m_nMetaBufUsed;
        m_reportedNow.clear();
        m_markedNow.clear();
    }
    // Whether the request that failed at `at` failed inside a stored block it reported damaged
    // (not in the chunk's own files: those fail a chunk open); then which block, and where the
    // archive file goes on behind it.
    bool FailedInDamagedBlock(uint64_t at, DamagedBlock& out) const {
        if (m_reportedNow.empty() || m_chunkInfo.getChunkInfoState() != ChunkInfo::kOpened) return false;
        // Part of the block was handed out when the link read on from the last request;
        // a link opened since starts its count again.
        bool const begun = m_bProcessingLink && m_lastInLink && m_nMetaBufUsed >= m_lastUsed;
        CPrimaryRecord const& p = m_RefHdrPrimary;
        out.primaryId = p.id;
        out.chunkId = p.chunkId;
        out.resumeAt = (begun ? m_blockStart : at) + p.size + uint64_t{kTagHeaderSize} * p.tagHeaderCount;
        out.marked = m_markedNow;
        return true;
    }
    // A failed request that left no chunk open failed to open the chunk it moved to: the
    // volume that chunk is on, else 0.
    int ChunkNotOpenedOn() const {
        return m_chunkInfo.getChunkInfoState() == ChunkInfo::kOpened ? 0 : m_chunkInfo.getVolumeId();
    }
    // The mover's own line, without the media object's text.
    std::string OwnErrorText() const { return m_szErrorString; }
    // The stored block whose records the last request handed out: its primary, 0 outside one.
    uint64_t BlockPrimary() const { return m_bProcessingLink ? m_RefHdrPrimary.id : 0; }
    // The host stands in for the media manager, which tells the store what its mount path keeps
    // free: as much as a plain volume keeps, so that a store on a full disk takes no chunk and
    // waits for room as a plain volume does, rather than writing until a write finds none.
    int CreateMediaObjectSpecific(int mediaType) override {
        if (m_iMode == 1 && m_zqmmReserveMount && !m_zqmmReserveMount->getMediaInfoForDM()) {
            ZQMMReservation r = m_zqmmReserveMount->Reservation();
            r.hasMediaInfo = true;
            r.mediaInfo.m_nMinFreeSpaceMB = RealMagneticFS::kReserveMB;
            m_zqmmReserveMount->SetReservation(r);
        }
        return HostMoverOf<DataMoverSingleInstancer>::CreateMediaObjectSpecific(mediaType);
    }

protected:
    int StoreBadChunkInfoInDB(std::vector<unsigned int>* volumeIds, std::vector<unsigned long long>* chunkIds,
                              std::vector<unsigned long long>* primaryIds) override {
        if (chunkIds) m_reportedNow.insert(m_reportedNow.end(), chunkIds->begin(), chunkIds->end());
        int const rc = HostMoverOf<DataMoverSingleInstancer>::StoreBadChunkInfoInDB(volumeIds, chunkIds, primaryIds);
        if (rc == 0 && chunkIds) m_markedNow.insert(m_markedNow.end(), chunkIds->begin(), chunkIds->end());
        return rc;
    }

private:
    uint64_t m_blockStart = 0;
    bool m_lastInLink = false;
    int32_t m_lastUsed = 0;
    std::vector<unsigned long long> m_reportedNow;  // chunks reported bad since the last request handed out
    std::vector<unsigned long long> m_markedNow;    // those of them an engine holds as bad now
};

// A failed library call: its number (the call's own answer when the mover kept none) and
// the mover's text.
template <class Mover>
int FailFrom(HostError& error, Mover const& dm, int answer, std::string const& what) {
    int64_t code = dm.getErrorCode();
    if (code == 0) code = answer > 0 ? answer : MMErr::kUnknownPlatformError;
    std::string text = dm.ErrorText();
    if (text.empty()) {
        char const* advice = MMS2BaseError::getAdvise(code);
        text = std::string(advice ? advice : "failed") + " (the log in " + ZqPlatformHome() + " says more)";
    }
    return Fail(error, code, what + ": " + text);
}

// A failed platform call: its number and text (see the definition).
int FailFrom(HostError& error, CYjError const& e, char const* what);

class Clock {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }
    // Reports at most twice a second.
    void Tick(Progress const& progress, uint64_t bytes) {
        if (!progress) return;
        double const now = Seconds();
        if (now - m_lastReport < 0.5) return;
        m_lastReport = now;
        progress(bytes, now);
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_lastReport = 0;
};

// The media host's attribute word for one run; put back as it was afterwards.
class HostAttributes {
public:
    explicit HostAttributes(int64_t bits) {
        ZQMMhostInfo host(nullptr);
        m_saved = host.getHostAttribute(kMediaHost);
        ZQMMStandin::SetHostAttribute(kMediaHost, (m_saved < 0 ? 0 : m_saved) | bits);
    }
    ~HostAttributes() { ZQMMStandin::SetHostAttribute(kMediaHost, m_saved < 0 ? 0 : m_saved); }
    HostAttributes(HostAttributes const&) = delete;
    HostAttributes& operator=(HostAttributes const&) = delete;

private:
    int64_t m_saved = -1;
};

}  // namespace dmhost

// Readless copy: the substitutes handed over for blocks the target store knows, the store's
// readless settings and the pending reasons of dedup-database errors.
#include <algorithm>
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// Builds what a readless copy sends in place of block data the target store already holds: a link
// record or a signature record, both made from a link check answer. Handing out the data of either
// drops the current answer and sets m_nSIMode to 3. The code also reads the store's properties to
// decide whether a job's copy runs readless, with a cache database or with high latency.
// Dedup-database result codes become pending reasons in two steps: one overload of
// SetPendingReasonReadless maps the code to a message id, the other picks the route by which the
// job receives it.
constexpr uint32_t kSignatureRecordVersion = 1;

}  // namespace

// Serves the data of the link header read last. A call returns -1 and leaves the answer and
// m_nSIMode as they were unless that header is a PL_DM_SI_LINK, the current answer reports the
// block as existing, and size is exactly one SILinkHdr; partial reads are not supported.
int DataMoverSingleInstancer::ReadLinkInfo(char* dst, int size) {
    char const* const who = "DataMoverSingleInstancer::ReadLinkInfo";
    if (m_LastTagheaderHBO.buf_type != PL_DM_SI_LINK) {
        zqassert("m_LastTagheaderHBO.buf_type == PL_DM_SI_LINK", __FILE__, who, __LINE__);
        return -1;
    }
    if (!m_pCurLinkCheckMsg || m_pCurLinkCheckMsg->uExists == 0) {
        zqassert("m_pCurLinkCheckMsg && m_pCurLinkCheckMsg->uExists", __FILE__, who, __LINE__);
        return -1;
    }
    if (!dst || size != static_cast<int>(sizeof(SILinkHdr))) {
        zqassert("size == sizeof(SILinkHdr)", __FILE__, who, __LINE__);
        return -1;
    }
    // The target's own primary travels in the link, so that its writer references it.
    SILinkHdr& link = m_pCurLinkCheckMsg->LinkNBO;
    // The answer keeps Primary in host order. The link gets a fresh copy that is then converted in
    // place, so the answer's own record is untouched and no field is swapped twice.
    link.Primary = m_pCurLinkCheckMsg->Primary;
    ConvertByteOrder(&link.Primary);
    std::memcpy(dst, &link, sizeof link);
    // The link lives inside the answer, so the pointer is dropped only after the copy. A second
    // call without a new answer then fails at the check above.
    m_pCurLinkCheckMsg = nullptr;
    m_nSIMode = 3;
    return size;
}

// Writes the header that goes with the data built by ConstructSignatureTagDataNBO; the length
// announced here is the very size that method insists on.
int DataMoverSingleInstancer::ConstructSignatureTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO) {
    *tagNBO = MakeTagHeader(PL_FS_SIGNATURE, static_cast<uint32_t>(sizeof(SPlSignatureBuffer)), archiveFileId);
    // Set after the assignment above, which overwrites the whole header, and converted by hand
    // because the header is already in network order.
    tagNBO->flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
    return 0;
}

int DataMoverSingleInstancer::ConstructSignatureTagDataNBO(CAsyncLinkCheckMsg const* answer, SPlSignatureBuffer* out,
                                                           int size) {
    char const* const who = "ConstructSignatureTagDataNBO";
    if (size != static_cast<int>(sizeof(SPlSignatureBuffer))) {
        ZQlog(m_pLogDef, 1, "%s:[ERROR] [expected size - %u]  [Requested size - %u]]", who,
              static_cast<unsigned>(sizeof(SPlSignatureBuffer)), static_cast<unsigned>(size));
        return -1;
    }
    if (!answer || !out) {
        zqassert("answer != __null", __FILE__, who, __LINE__);
        return -1;
    }
    CPrimaryRecord const& p = answer->Primary;
    // Assembled in a local and copied out in one piece, so out is written only once every field is
    // in network order. The signature itself is a byte string and is copied without conversion.
    SPlSignatureBuffer sig;
    sig.Version = zqbe::ToBE(kSignatureRecordVersion);
    sig.SignatureType = zqbe::ToBE(p.flags & kSignatureTypeMask);
    sig.TagCount = zqbe::ToBE(p.tagHeaderCount);
    sig.Reserved = 0;
    sig.DataSize = zqbe::ToBE(p.size);
    std::memcpy(sig.Signature, p.signature, sizeof sig.Signature);
    std::memcpy(static_cast<void*>(out), &sig, sizeof sig);
    m_pCurLinkCheckMsg = nullptr;
    m_nSIMode = 3;
    return size;
}

// ---- The store's readless settings and the pending reasons of the readless copy.

int DataMoverSingleInstancer::useReadlessDedupe(unsigned int jobId, int copyId, int streamReaderId, bool& useReadless,
                                                unsigned int& cacheDbSize, bool& highLatency, unsigned int& storeValue) {
    static char const fn[] = "DataMoverSingleInstancer::useReadlessDedupe";
    // A smaller cache database than this is not worth keeping.
    static constexpr unsigned int kMinCacheDbSize = 1024;
    // On a return of -1 useReadless is false, while the other three outputs still hold what the
    // caller put there.
    useReadless = false;
    MLMMessageInstance instance(static_cast<int64_t>(jobId));
    if (instance.Init(kMsgInstanceKind) != 0) {
        ZQlog(m_pLogDef, 1, "%s:[error]MM-Connection failed", fn);
        return -1;
    }
    MMIdxSIDBPropertiesReq request;
    request.uWord[0] = static_cast<uint32_t>(copyId);
    request.uWord[1] = static_cast<uint32_t>(streamReaderId);
    request.ullWord[0] = jobId;
    MMIdxSIDBPropertiesResp reply;
    ZQMMIdxSIDBStoreInfo storeInfo(&instance);
    if (storeInfo.getDedupInfo(request, reply) != 0) {
        ZQlog(m_pLogDef, 1, "%s:[error]Get SIDB Info failed for CopyId - %u jobId - %u streamReaderId - %u", fn,
              static_cast<unsigned>(copyId), jobId, static_cast<unsigned>(streamReaderId));
        instance.abort();
        return -1;
    }
    using Store = ZQMMIdxSIDBStoreInfo;
    uint32_t const flags = reply.uWord0;
    highLatency = (flags & Store::kPropHighLatency) != 0;
    bool useCacheDb = false;
    // The blocking flag outranks the others: with it set, kPropReadless and kPropCacheDb are not
    // even looked at and both settings stay off.
    if ((flags & Store::kPropReadlessBlocked) == 0) {
        useReadless = (flags & Store::kPropReadless) != 0;
        useCacheDb = (flags & Store::kPropCacheDb) != 0;
    }
    // A cache database and high latency count only for a readless copy. A store with kPropCacheDb
    // set but kPropReadless clear therefore yields a cache size of 0 and highLatency false.
    if (!useReadless) {
        useCacheDb = false;
        highLatency = false;
    }
    // With a cache database in use, a configured size of 300 is raised to 1024 and 5000 stays
    // 5000; without one the result is 0. The comparison is made in 64 bits, before the value is
    // narrowed.
    cacheDbSize = useCacheDb ? static_cast<unsigned int>(std::max<uint64_t>(reply.ullWord0, kMinCacheDbSize)) : 0;
    storeValue = reply.uWord[0];
    ZQlog(m_pLogDef, 1, "%s:[bUseReadless - %s] [USe CacheDb - %s] [Cache-DB size - %u] [Highlatency - %s]", fn,
          useReadless ? "Yes" : "No", useCacheDb ? "Yes" : "No", cacheDbSize, highLatency ? "Yes" : "No");
    return 0;
}

namespace {

// Message ids of the readless pending reasons: this base plus a number per result.
constexpr unsigned int kReadlessMessageBase = 0x52000000;

// The number n is added to kReadlessMessageBase to form the message id. databaseRoute tells
// whether the reason goes through a job client or through SetJobPendingReason.
struct ReadlessReason {
    unsigned int n;
    bool databaseRoute;
};

// The pending reason of a dedup-database result: results 53001-53199 are the database's
// own, 53200-53224 the cache database's.
ReadlessReason ReadlessReasonFor(int result) {
    struct Single {
        int result;
        unsigned int n;
    };
    static constexpr Single kDatabase[] = {
        {53001, 172}, {53002, 173}, {53004, 174}, {53005, 175}, {53006, 176}, {53007, 178}, {53008, 179},
        {53010, 180}, {53011, 181}, {53013, 177}, {53021, 182}, {53023, 183}, {53030, 205}, {53044, 205},
        {53036, 184}, {53090, 211},
    };
    // Single results must be looked up before the ranges: 53002 also lies in 53001-53199, and the
    // catch-all below would turn its 173 into 163.
    for (Single const& s : kDatabase)
        if (s.result == result) return {s.n, true};
    // Consecutive results map to consecutive numbers, so 53040 gives 198 + 3 = 201. 53044 sits
    // between this run and the next and comes from the table, where it shares 205 with 53030.
    if (result >= 53037 && result <= 53043) return {198u + static_cast<unsigned>(result - 53037), true};
    if (result >= 53045 && result <= 53049) return {206u + static_cast<unsigned>(result - 53045), true};
    if (result >= 53001 && result <= 53199) return {163, true};
    // 53200-53209 become 185-194. This test has to precede the wider cache range, which gives 161
    // to what is left of it; a result outside both databases' ranges ends up as 147.
    if (result >= 53200 && result <= 53209) return {185u + static_cast<unsigned>(result - 53200), false};
    if (result == 53219) return {195, false};
    if (result >= 53200 && result <= 53224) return {161, false};
    return {147, false};
}

}  // namespace

// Translates a result code and passes it on. For example, 53002 maps to 173, so the message id is
// 0x520000AD, sent by the database route with this mover's copy id; a cache database result goes
// with copy id 0.
void DataMoverSingleInstancer::SetPendingReasonReadless(int sidbResult) {
    static char const fn[] = "SetReadlessPendingReason1";
    if (CheckQuitFlag()) {
        ZQlog(m_pLogDef, 1, "%s: Quiting Data-Mover, Pending cause (error - %u) is not being set ", fn,
              static_cast<unsigned>(sidbResult));
        return;
    }
    ZQlog(m_pLogDef, 1, "%s: Set Pending cause error - %u ", fn, static_cast<unsigned>(sidbResult));
    ReadlessReason const r = ReadlessReasonFor(sidbResult);
    SetPendingReasonReadless(kReadlessMessageBase + r.n, r.databaseRoute,
                             r.databaseRoute ? static_cast<unsigned int>(m_iCopyId) : 0u);
}

void DataMoverSingleInstancer::SetPendingReasonReadless(unsigned int messageId, bool databaseRoute,
                                                        unsigned int copyId) {
    static char const fn[] = "SetReadlessPendingReason";
    if (CheckQuitFlag()) {
        ZQlog(m_pLogDef, 1, "%s: Quiting Data-Mover, Pending cause (error - %u) is not being set ", fn, messageId);
        return;
    }
    long long const jobId = m_jobContext.jobId;
    std::string server;
    // The server name and the job client are prepared before the route is chosen, so a failure of
    // either means that a cache database reason is not set either.
    if (!GetArdhiverName(server)) {
        ZQlog(m_pLogDef, 1, "%s Set job pending-reason failed [platform tyoe: %u][Msg-ID - %u]", fn,
              static_cast<unsigned>(kJobPlatformMediaHost), messageId);
        return;
    }
    ZQJobClient jobClient;
    if (!jobClient.init(server.c_str(), kJobPlatformMediaHost, jobId)) {
        ZQlog(m_pLogDef, 1, "%s Init JobClient failed[AH - %s][platformType - %u][Job-Id - %llu] [Msg-ID - %u]", fn,
              server.c_str(), static_cast<unsigned>(kJobPlatformMediaHost), static_cast<unsigned long long>(jobId),
              messageId);
        return;
    }
    if (!databaseRoute) {
        ZQlog(m_pLogDef, 1, "%s: Set Pending cause Cache-DB error - %u (%u)", fn, messageId, copyId);
        SetJobPendingReason(static_cast<int>(messageId), EV_MSG_TYPE_300, jobId, nullptr);
        return;
    }
    ZQlog(m_pLogDef, 1, "%s: Set Pending cause SIDBDB error - %u (%u)", fn, messageId, copyId);
    // Kept in a named string so that the pointer streamed into jobClient stays valid until
    // setPendingCause has run.
    std::string const engine = std::to_string(m_uCurEngineId);
    jobClient << engine.c_str();
    ZQlog(m_pLogDef, 1, "%s Setting job pending reason [Job-Id - %llu] [Msg-ID - %u]", fn,
          static_cast<unsigned long long>(jobId), messageId);
    if (!jobClient.setPendingCause(static_cast<int>(messageId), nullptr, EV_MSG_TYPE_300))
        ZQlog(m_pLogDef, 1,
              "%s Setting Job-Pending-Cause failed[AH - %s][platformType - %u][Job-Id - %llu] [Msg-ID - %u]", fn,
              server.c_str(), static_cast<unsigned>(kJobPlatformMediaHost), static_cast<unsigned long long>(jobId),
              messageId);
}

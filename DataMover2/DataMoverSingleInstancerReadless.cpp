// Readless copy: the substitutes handed over for blocks the target store knows, the store's
// readless settings and the pending reasons of dedup-database errors.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"

namespace {

constexpr uint32_t kSignatureRecordVersion = 1;
constexpr uint32_t kSignatureTypeMask = 0xF;

}  // namespace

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
    link.Primary = m_pCurLinkCheckMsg->Primary;
    ConvertByteOrder(&link.Primary);
    std::memcpy(dst, &link, sizeof link);
    m_pCurLinkCheckMsg = nullptr;
    m_nSIMode = 3;
    return size;
}

int DataMoverSingleInstancer::ConstructSignatureTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO) {
    *tagNBO = MakeTagHeader(PL_FS_SIGNATURE, static_cast<uint32_t>(sizeof(SPlSignatureBuffer)), archiveFileId);
    tagNBO->stored_size = 0;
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

// ---- Readless settings and pending reasons.
int DataMoverSingleInstancer::useReadlessDedupe(unsigned int, int, int, bool& useReadless, unsigned int&, bool&,
                                                unsigned int&) {
    useReadless = false;
    return -1;
}
void DataMoverSingleInstancer::SetPendingReasonReadless(int) {}
void DataMoverSingleInstancer::SetPendingReasonReadless(unsigned int, bool, unsigned int) {}

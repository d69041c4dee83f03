// Client-side deduplication: signatures the client's database answered (0x142) and links
// the client sent ready (0x8d), whose references are added asynchronously.
#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/ZQlog.h"

bool DataMoverSingleInstancer::OnPlFsCLDedupSignature(char const*, uint32_t afId, bool&) {
    ZQlog(m_pLogDef, 1,
          "%s: [ERROR] Client-side signature records are not served by this mover yet. AfId [%u]",
          "DataMoverSingleInstancer::OnPlFsCLDedupSignature", afId);
    return false;
}

int DataMoverSingleInstancer::OnWritePlDmSiLink(uint32_t) {
    ZQlog(m_pLogDef, 1, "%s: [ERROR] Client links are not served by this mover yet. AfId [%d]",
          "DataMoverSingleInstancer::OnWritePlDmSiLink", m_nCurAfId);
    return -1;
}

#include "DataMover2/AsyncLinkCheckMsg.h"

#include <cstring>

CAsyncLinkCheckMsg::CAsyncLinkCheckMsg() : SigResp(), TagHdrNBO(), LinkNBO() {
    // The link starts empty, not as a fresh host-order link with its default version.
    std::memset(static_cast<void*>(&LinkNBO), 0, sizeof LinkNBO);
}

int CAsyncLinkCheckMsg::Submit(CSIDBClientApi* pApi) {
    Primary = LinkNBO.Primary;
    ConvertToHostByteOrder(&Primary);
    return CQueryAsyncMsg::Submit(pApi);
}

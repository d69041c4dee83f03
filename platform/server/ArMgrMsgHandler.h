#pragma once
// The archive manager's message handler: the channel of one archive-manager client, with
// the message cache a cloud laptop client's writes use.
#include <cstdint>

class ArMgrMsgHandler {
public:
    // 0 on success.
    int initMsgCache(int64_t jobId, int rcid);
    // Application whose requests the cache answers.
    void setMsgCacheAppId(int64_t appId);
    // Every request goes to the archive manager.
    void skipMsgCache();

    bool IsMsgCacheOn() const { return m_bMsgCache; }
    int64_t MsgCacheAppId() const { return m_llAppId; }

private:
    bool m_bMsgCache = false;
    int64_t m_llAppId = 0;
};

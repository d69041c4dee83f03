#pragma once
// The archive manager's message handler: the channel of one archive-manager client, with
// the message cache a cloud laptop client's writes use, and the key query.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct ZQA_GetAfileEncKey70Resp_t;

class ArMgrMsgHandler {
public:
    ArMgrMsgHandler();
    ~ArMgrMsgHandler();
    ArMgrMsgHandler(ArMgrMsgHandler const&) = delete;
    ArMgrMsgHandler& operator=(ArMgrMsgHandler const&) = delete;

    // 0 on success.
    int initMsgCache(int64_t jobId, int rcid);
    // Application whose requests the cache answers.
    void setMsgCacheAppId(int64_t appId);
    // Every request goes to the archive manager.
    void skipMsgCache();

    // One request/response exchange; 0 when the response block is filled. The records a
    // response points at belong to the received message until it is freed. Only the key
    // query (kMsgGetAfileEncKey70Req/Resp) is served; it answers the key table of the
    // archive-manager stand-in (centraladmin::AddAfileKey).
    int HandleArchiveManagerCommunications(uint32_t reqMsgId, uint32_t reqSize, void* req, uint32_t respMsgId,
                                           uint32_t respSize, void* resp);
    // Releases (and wipes) the message received under that response id.
    void FreeMessageReceivedFromArchiveManager(uint32_t respMsgId);

    // Received messages of every handler that no one freed (a handler's destructor drops,
    // but does not count, those left behind).
    static uint64_t UnfreedMessages() { return s_unfreed.load(); }

    // A response as the bytes of a received message, the form a scripted "raw " answer takes.
    static std::string RawResponse(ZQA_GetAfileEncKey70Resp_t const& response);

private:
    struct Received;

    bool m_bMsgCache = false;
    int64_t m_llAppId = 0;
    std::unique_ptr<Received> m_pKeyMessage;
    static std::atomic<uint64_t> s_unfreed;
};

namespace zqcontrol::server {
// Recorded and failable; a scripted answer under the name, "status <n>" or "null-records",
// shapes the next response; "raw " and a received message's bytes is the next response.
inline constexpr char kOpArMgrMsgHandlerHandle[] = "ArMgrMsgHandler::HandleArchiveManagerCommunications";
inline constexpr char kOpArMgrMsgHandlerFree[] = "ArMgrMsgHandler::FreeMessageReceivedFromArchiveManager";
}  // namespace zqcontrol::server

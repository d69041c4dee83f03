/*
 * Answers the archive-manager key query out of the afile_key table and keeps each answer alive for
 * its receiver. An exchange checks and records the request, lets a planned fault or a scripted
 * answer step in, and otherwise reads the table. The caller owns the response block, but the
 * records and texts it points at belong to m_pKeyMessage. They stay valid until the message is
 * freed, the next successful exchange replaces it or the handler goes away. RawResponse writes the
 * byte form that DecodeRaw reads back, so the two must change together.
 */
#include "platform/server/ArMgrMsgHandler.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ZqWipe.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ArchiveManagerMsgs.h"
#include "platform/server/CentralServerDb.h"

// Shared by the handlers, hence atomic. It goes up once per successful exchange and down once per
// free that releases a message.
std::atomic<uint64_t> ArMgrMsgHandler::s_unfreed{0};

// A received key response: its records point into its texts.
struct ArMgrMsgHandler::Received {
    // Must not grow or change once records point into it: a short string keeps its characters
    // inside the string object, so a reallocation would move them.
    std::vector<std::string> texts;
    std::vector<ZQA_AfileEncKey70_t> records;
    // Runs on a free, on replacement, on handler destruction and when a failed exchange drops its
    // half-built message, so the key texts are wiped on all those ways out.
    ~Received() {
        for (std::string& t : texts) ZqWipe(t);
    }
};

namespace {

// No uniqueness on the archive file, so one file may have several keys; seq keeps them in the
// order they were added.
constexpr char kKeySchema[] =
    "CREATE TABLE IF NOT EXISTS afile_key ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, amid INTEGER NOT NULL, copyid INTEGER NOT NULL,"
    " afid INTEGER NOT NULL, cipher_type INTEGER NOT NULL, wrapped_key TEXT NOT NULL)";

// The trailing space belongs to the prefix, so sizeof minus the NUL strips four characters.
constexpr char kRawPrefix[] = "raw ";

// A pointer field of a received message: set or not; its value means nothing here.
bool PointerSet(char const* field) {
    // Looks at single bytes, so the field may sit at any alignment in the message.
    return std::any_of(field, field + sizeof(void*), [](char c) { return c != 0; });
}

// A scripted message as received: the response block in host order, then as many key
// records as it counts when its record pointer is set, then the texts of the records whose
// text pointer is set, each ending in a NUL (the last may end with the message). False for a
// message cut short of its block or records, which a receiver drops.
bool DecodeRaw(std::string_view bytes, ZQA_GetAfileEncKey70Resp_t& r, std::vector<std::string>& texts,
               std::vector<ZQA_AfileEncKey70_t>& records) {
    // The stride is the structure's size in memory, padding included, so the bytes only decode
    // with the layout they were written with.
    constexpr size_t kRecord = sizeof(ZQA_AfileEncKey70_t);
    if (bytes.size() < sizeof r) return false;
    r = ZQA_GetAfileEncKey70Resp_t{};
    // Fields are copied one by one so that the pointer bytes of the message never land in r.
    std::memcpy(&r.uNumKeys, bytes.data() + offsetof(ZQA_GetAfileEncKey70Resp_t, uNumKeys), sizeof r.uNumKeys);
    std::memcpy(&r.llStatus, bytes.data() + offsetof(ZQA_GetAfileEncKey70Resp_t, llStatus), sizeof r.llStatus);
    bool const hasRecords = PointerSet(bytes.data() + offsetof(ZQA_GetAfileEncKey70Resp_t, pKeys));
    bytes.remove_prefix(sizeof r);
    // The count stays as received here, so a response may count keys and still point at no
    // records.
    if (!hasRecords) return true;
    // Dividing avoids the overflow a multiplication could have, and bounds the resize below. If a
    // record took 16 bytes, 40 remaining bytes would admit a count of 2 and refuse 3.
    if (r.uNumKeys > bytes.size() / kRecord) return false;
    std::vector<bool> hasText(r.uNumKeys);
    records.resize(r.uNumKeys);
    for (size_t i = 0; i < records.size(); ++i, bytes.remove_prefix(kRecord)) {
        std::memcpy(&records[i].ullCipherType, bytes.data() + offsetof(ZQA_AfileEncKey70_t, ullCipherType),
                    sizeof records[i].ullCipherType);
        // The texts start only after the last record, so which records have one is remembered for
        // the second pass.
        hasText[i] = PointerSet(bytes.data() + offsetof(ZQA_AfileEncKey70_t, pszWrappedKey));
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (!hasText[i]) continue;
        // Without a NUL, find gives npos and the rest of the message is the text. For "ab", NUL,
        // "cd" the first text ends at 2 and three bytes go; the second takes the remaining two.
        size_t const end = std::min(bytes.find('\0'), bytes.size());
        texts.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    // Pointers into the texts once none of them moves any more.
    for (size_t i = 0, next = 0; i < records.size(); ++i)
        if (hasText[i]) records[i].pszWrappedKey = texts[next++].c_str();
    r.pKeys = records.data();
    return true;
}

}  // namespace

// Defined here, where Received is complete, because unique_ptr needs the full type to delete it.
ArMgrMsgHandler::ArMgrMsgHandler() = default;
ArMgrMsgHandler::~ArMgrMsgHandler() = default;

int ArMgrMsgHandler::initMsgCache(int64_t jobId, int rcid) {
    zqcontrol::Recorder::Record("ArMgrMsgHandler::initMsgCache", std::to_string(jobId) + " " + std::to_string(rcid));
    // A fault planned with code 0 becomes -1, since 0 means success to the caller.
    if (auto fault = zqcontrol::Faults::Check("ArMgrMsgHandler::initMsgCache")) {
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    }
    m_bMsgCache = true;
    return 0;
}

void ArMgrMsgHandler::setMsgCacheAppId(int64_t appId) {
    zqcontrol::Recorder::Record("ArMgrMsgHandler::setMsgCacheAppId", std::to_string(appId));
    m_llAppId = appId;
}

void ArMgrMsgHandler::skipMsgCache() {
    zqcontrol::Recorder::Record("ArMgrMsgHandler::skipMsgCache");
    m_bMsgCache = false;
}

// A return of 0 says only that the response was filled; the archive manager's own verdict is in
// llStatus and needs its own check. On -1 there is no new message to free, and one held from
// before stays.
int ArMgrMsgHandler::HandleArchiveManagerCommunications(uint32_t reqMsgId, uint32_t reqSize, void* req,
                                                        uint32_t respMsgId, uint32_t respSize, void* resp) {
    using namespace zqcontrol::server;
    // The sizes are compared before the casts, since the void pointers carry no type of their own.
    if (reqMsgId != kMsgGetAfileEncKey70Req || respMsgId != kMsgGetAfileEncKey70Resp ||
        reqSize != sizeof(ZQA_GetAfileEncKey70Req_t) || respSize != sizeof(ZQA_GetAfileEncKey70Resp_t) || !req ||
        !resp) {
        zqcontrol::Recorder::Record(kOpArMgrMsgHandlerHandle, "bad request " + std::to_string(reqMsgId));
        return -1;
    }
    auto const& q = *static_cast<ZQA_GetAfileEncKey70Req_t const*>(req);
    auto& r = *static_cast<ZQA_GetAfileEncKey70Resp_t*>(resp);
    std::string detail = "job=" + std::to_string(q.ullJobId) + " am=" + std::to_string(q.ullAmId) +
                         " copy=" + std::to_string(q.ullCopyId) + " n=" + std::to_string(q.uNumAfileIds);
    // The null test is needed because the request is recorded before a missing id list is refused.
    for (uint32_t i = 0; q.pAfileIds && i < q.uNumAfileIds; ++i) detail += " afid=" + std::to_string(q.pAfileIds[i]);
    detail += std::string(" client=") + (q.pszClientName ? q.pszClientName : "(null)");
    zqcontrol::Recorder::Record(kOpArMgrMsgHandlerHandle, detail);
    // Comes before the script is read, so a planned failure does not use up a scripted answer.
    if (auto fault = zqcontrol::Faults::Check(kOpArMgrMsgHandlerHandle))
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    if (q.uNumAfileIds == 0 || !q.pAfileIds) return -1;

    auto message = std::make_unique<Received>();
    int64_t status = 0;
    bool nullRecords = false;
    // "status 5" skips the table and answers llStatus 5 with no records. "status 0" or an unknown
    // text still gets the table's answer.
    if (auto scripted = zqcontrol::Script::Pop(kOpArMgrMsgHandlerHandle)) {
        long long n = 0;
        if (scripted->rfind(kRawPrefix, 0) == 0) {
            bool const whole = DecodeRaw(std::string_view(*scripted).substr(sizeof kRawPrefix - 1), r,
                                         message->texts, message->records);
            // The scripted bytes can hold wrapped keys; they are wiped before either return, as
            // the message has its own copies.
            ZqWipe(*scripted);
            if (!whole) return -1;
            m_pKeyMessage = std::move(message);
            ++s_unfreed;
            return 0;
        }
        if (std::sscanf(scripted->c_str(), "status %lld", &n) == 1)
            status = n;
        else if (*scripted == "null-records")
            nullRecords = true;
    }
    if (status == 0) {
        centraldb::Connection db;
        std::vector<centraldb::Row> rows;
        // Creating the table first lets a database without any key added answer with no records
        // instead of an error. The query covers the first archive file id of the request.
        if (db.Exec(kKeySchema).IsError() ||
            db.Query("SELECT cipher_type, wrapped_key FROM afile_key WHERE amid = ?1 AND copyid = ?2 AND afid = ?3"
                     " ORDER BY seq",
                     {static_cast<int64_t>(q.ullAmId), static_cast<int64_t>(q.ullCopyId),
                      static_cast<int64_t>(q.pAfileIds[0])},
                     rows)
                .IsError())
            return -1;
        // All texts go in before the first pointer is taken, as a later push_back could move them.
        for (auto const& row : rows) message->texts.push_back(centraldb::AsText(row[1]));
        for (size_t i = 0; i < rows.size(); ++i) {
            ZQA_AfileEncKey70_t rec;
            rec.ullCipherType = static_cast<uint64_t>(centraldb::AsInt(rows[i][0]));
            rec.pszWrappedKey = message->texts[i].c_str();
            message->records.push_back(rec);
        }
        // The result rows still hold copies of the wrapped keys.
        for (auto& row : rows) {
            if (auto* text = std::get_if<std::string>(&row[1])) ZqWipe(*text);
        }
    }
    r = ZQA_GetAfileEncKey70Resp_t{};
    r.llStatus = status;
    // The null-records answer counts one key with a null pointer; an empty result counts 0, also
    // with a null pointer.
    r.uNumKeys = static_cast<uint32_t>(nullRecords ? 1 : message->records.size());
    r.pKeys = nullRecords || message->records.empty() ? nullptr : message->records.data();
    // A message not freed before the next one is lost to its receiver, as it would be.
    m_pKeyMessage = std::move(message);
    // Counted even if an unfreed message was just replaced: two exchanges and one free leave the
    // count at 1.
    ++s_unfreed;
    return 0;
}

// The response's record and text pointers are dead after this. Another id, or a second free, is
// recorded but leaves the count alone.
void ArMgrMsgHandler::FreeMessageReceivedFromArchiveManager(uint32_t respMsgId) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpArMgrMsgHandlerFree, std::to_string(respMsgId));
    if (respMsgId != kMsgGetAfileEncKey70Resp || !m_pKeyMessage) return;
    m_pKeyMessage.reset();
    --s_unfreed;
}

// Lays out the block, then the records, then the texts, without the "raw " prefix. Two records of
// which one has the text "ab" give the block, two record sizes and three bytes.
std::string ArMgrMsgHandler::RawResponse(ZQA_GetAfileEncKey70Resp_t const& response) {
    // Copies as many bytes as the value's type has, so that type must match the field's; out must
    // already be long enough.
    auto const put = [](std::string& out, size_t at, auto value) {
        std::memcpy(out.data() + at, &value, sizeof value);
    };
    std::string out(sizeof response, '\0');
    put(out, offsetof(ZQA_GetAfileEncKey70Resp_t, uNumKeys), response.uNumKeys);
    put(out, offsetof(ZQA_GetAfileEncKey70Resp_t, llStatus), response.llStatus);
    if (!response.pKeys) return out;
    // One nonzero byte marks the pointer as set; the real address is not written.
    out[offsetof(ZQA_GetAfileEncKey70Resp_t, pKeys)] = 1;
    std::string texts;
    for (uint32_t i = 0; i < response.uNumKeys; ++i) {
        ZQA_AfileEncKey70_t const& rec = response.pKeys[i];
        std::string record(sizeof rec, '\0');
        put(record, offsetof(ZQA_AfileEncKey70_t, ullCipherType), rec.ullCipherType);
        // A null text adds no bytes and an empty one adds a lone NUL, which keeps the two apart
        // when decoded.
        if (rec.pszWrappedKey) {
            record[offsetof(ZQA_AfileEncKey70_t, pszWrappedKey)] = 1;
            texts += rec.pszWrappedKey;
            texts += '\0';
        }
        out += record;
    }
    return out + texts;
}

namespace centraladmin {

// Adds a key and replaces none: a second call for the same archive file gives the query a second
// record, after the first.
CYjError AddAfileKey(uint32_t amId, uint32_t copyId, uint64_t afId, uint32_t cipherType, std::string const& wrappedKey) {
    centraldb::Connection db;
    CYjError err = db.Exec(kKeySchema);
    if (err.IsError()) return err;
    return db.Exec("INSERT INTO afile_key (amid, copyid, afid, cipher_type, wrapped_key) VALUES (?1, ?2, ?3, ?4, ?5)",
                   {int64_t{amId}, int64_t{copyId}, static_cast<int64_t>(afId), int64_t{cipherType}, wrappedKey});
}

}  // namespace centraladmin

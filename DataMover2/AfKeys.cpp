/*
 * Lends out keyed ciphers for archive files and keeps keys and returned ciphers for reuse.
 * GetCipher looks in m_entries; on a miss FetchKeys asks the archive manager and decrypts the
 * answer with the machine's network password. TakeCipher then picks an idle cipher or makes one,
 * and ReleaseCipher gives it back to its entry. An entry with no cipher out waits in m_idle until
 * Cleanup evicts it. m_entries owns the entries while m_ciphers and m_idle hold plain pointers to
 * them, so an entry must leave both before it is erased. m_cs guards all of it and is taken again
 * by nested calls, so it has to be recursive.
 */
#include "DataMover2/AfKeys.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "platform/base/ZqTime.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPassword.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ArchiveManagerMsgs.h"

namespace {

constexpr char kFetchKeys[] = "CAfKeys::FetchKeys";
constexpr unsigned long kPasswordBufferSize = 512;

// Releases the received key message on every way out of the query.
class ReceivedMessage {
public:
    explicit ReceivedMessage(ArMgrMsgHandler& handler) : m_handler(handler) {}
    // The response's pointers are read until FetchKeys returns, so the message is freed at the end
    // of the scope, and only if Received() was called.
    ~ReceivedMessage() {
        if (m_received) m_handler.FreeMessageReceivedFromArchiveManager(kMsgGetAfileEncKey70Resp);
    }
    void Received() { m_received = true; }

private:
    ArMgrMsgHandler& m_handler;
    bool m_received = false;
};

}  // namespace

bool CAfKeys::MapKey::operator<(MapKey const& other) const {
    return std::tie(AmId, CopyId, AfId) < std::tie(other.AmId, other.CopyId, other.AfId);
}

CAfKeys::CAfKeys(EvDebug* debug) : m_pDebug(debug ? debug : &m_ownDebug) {}

CAfKeys::~CAfKeys() {
    // An entry still in use here has a borrower that never called ReleaseCipher; that is logged,
    // not waited for.
    for (auto& [key, entry] : m_entries) {
        if (entry->useCount != 0)
            m_pDebug->debug(1, "Use count for AmId [%u], CopyId [%u], AfId [%llu] is [%u]", key.AmId, key.CopyId,
                            static_cast<unsigned long long>(key.AfId), entry->useCount);
    }
    // Lent-out ciphers go too: a borrower never outlives the cache that lent to it, and a
    // cipher left behind would keep its key in memory.
    for (auto& [cipher, entry] : m_ciphers) delete cipher;
    m_ciphers.clear();
    m_idle.clear();
    m_entries.clear();
    ZqWipe(m_networkPassword);
}

// Runs under the lock GetCipher holds and leaves useCount to it. With two ciphers lent and one
// given back, the next call returns that one and a further call makes a third.
ZqcBlockCipher* CAfKeys::TakeCipher(MapElement* entry, uint32_t jobId) {
    if (!entry->idleCiphers.empty()) {
        ZqcBlockCipher* cipher = entry->idleCiphers.front();
        entry->idleCiphers.pop_front();
        return cipher;
    }
    std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(entry->cipherType));
    if (cipher) {
        try {
            cipher->setKey(entry->keyBytes);
        } catch (ZqException const&) {
            // Dropping a cipher that refused its key sends both kinds of failure through the one
            // exit below.
            cipher.reset();
        }
    }
    if (!cipher) {
        m_pDebug->DebugLvl("GetCipher", 1, jobId,
                           "Failed to make a [%s] cipher for AmId [%u], CopyId [%u], AfId [%llu]",
                           Zqc::getCipherName(entry->cipherType), entry->key.AmId, entry->key.CopyId,
                           static_cast<unsigned long long>(entry->key.AfId));
        return nullptr;
    }
    // Recorded while the unique_ptr still owns the cipher: if the insertion throws, the cipher is
    // freed and not leaked.
    m_ciphers[cipher.get()] = entry;
    return cipher.release();
}

int CAfKeys::GetCipher(uint32_t jobId, uint32_t amId, uint32_t copyId, uint64_t afId, ZqcBlockCipher** cipher) {
    if (!cipher) return -1;
    // The key query carries 32-bit archive-file ids: a wider one would name another file.
    if (afId > std::numeric_limits<uint32_t>::max()) {
        m_pDebug->DebugLvl("GetCipher", 1, jobId, "Archive file id [%llu] is out of range for AmId [%u], CopyId [%u]",
                           static_cast<unsigned long long>(afId), amId, copyId);
        return -1;
    }
    MapKey const key{amId, copyId, afId};
    // Held across the request to the archive manager as well, so a second caller for the same file
    // waits and then finds the entry instead of asking again.
    ZqCriticalSectionLock lock(&m_cs);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        MapElement* entry = found->second.get();
        ZqcBlockCipher* c = TakeCipher(entry, jobId);
        // useCount has not changed yet, so after a failure an idle entry is still queued for
        // eviction.
        if (!c) return -1;
        // The first borrower takes the entry off the idle queue; later ones find it already gone
        // from there.
        if (++entry->useCount == 1) m_idle.remove(entry);
        *cipher = c;
        return 0;
    }

    // Built outside the map, so that a failed fetch caches nothing and the next call asks again.
    auto entry = std::make_unique<MapElement>();
    entry->key = key;
    if (!FetchKeys(jobId, amId, copyId, afId, &entry->cipherType, &entry->keyBytes)) {
        m_pDebug->DebugLvl("GetCipher", 1, jobId, "Failed to get encryption key for AmId [%u], CopyId [%u], AfId [%llu]",
                           amId, copyId, static_cast<unsigned long long>(afId));
        return -1;
    }
    ZqcBlockCipher* c = TakeCipher(entry.get(), jobId);
    if (!c) return -1;
    entry->useCount = 1;
    // Moving the unique_ptr leaves the element at its address, so the pointer TakeCipher stored in
    // m_ciphers stays valid.
    m_entries.emplace(key, std::move(entry));
    *cipher = c;
    // Each newly cached key also triggers an eviction pass. The new entry is in use and not in
    // m_idle, so it cannot be hit.
    Cleanup();
    return 0;
}

void CAfKeys::ReleaseCipher(ZqcBlockCipher* cipher) {
    ZqCriticalSectionLock lock(&m_cs);
    auto found = m_ciphers.find(cipher);
    // A null or foreign pointer is just not found; it is never dereferenced.
    if (found == m_ciphers.end()) return;
    MapElement* entry = found->second;
    // A cipher given back twice must not be lent out twice.
    if (std::find(entry->idleCiphers.begin(), entry->idleCiphers.end(), cipher) != entry->idleCiphers.end() ||
        entry->useCount == 0)
        return;
    entry->idleCiphers.push_back(cipher);
    // Only the last return starts the idle time: with two ciphers lent, the first return leaves
    // useCount at 1 and the second brings it to 0.
    if (--entry->useCount == 0) {
        entry->lastRelease = ZqTime::WallSeconds();
        // Appending at release time keeps the queue ordered by lastRelease, which lets Cleanup
        // stop at the first entry that is still young.
        m_idle.push_back(entry);
    }
}

// Reaches idle ciphers only; a lent one would keep pointing at the entry, so useCount must be 0
// before the entry is erased.
void CAfKeys::DestroyCiphersOf(MapElement* entry) {
    for (ZqcBlockCipher* cipher : entry->idleCiphers) {
        m_ciphers.erase(cipher);
        delete cipher;
    }
    entry->idleCiphers.clear();
}

void CAfKeys::Cleanup() {
    ZqCriticalSectionLock lock(&m_cs);
    int64_t const now = ZqTime::WallSeconds();
    while (!m_idle.empty()) {
        MapElement* entry = m_idle.front();
        // An entry released at second 100 is kept at 130, since 30 is not more than kIdleTimeSec,
        // and goes at 131.
        if (now - entry->lastRelease <= kIdleTimeSec) break;
        m_idle.pop_front();
        if (entry->useCount != 0) {
            m_pDebug->debug(1, "Use count for AmId [%u], Copy [%u], AfId [%llu] is [%u]", entry->key.AmId,
                            entry->key.CopyId, static_cast<unsigned long long>(entry->key.AfId), entry->useCount);
            // Leaves the queue but not the cache; ReleaseCipher queues it again when its last
            // cipher comes back.
            continue;
        }
        // The element holds plain pointers, so erasing it first would leave its ciphers undeleted.
        DestroyCiphersOf(entry);
        m_entries.erase(entry->key);
    }
}

bool CAfKeys::FetchPassword(uint32_t jobId) {
    ZQPlatformInfo info;
    ZQPassword password;
    // Both password calls report failure with 0, the opposite of the message exchange in
    // FetchKeys.
    if (info.findNetworkPassword(&password) == 0) {
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId, "Failed to retrieve my own network password.");
        return false;
    }
    char buffer[kPasswordBufferSize];
    unsigned long length = kPasswordBufferSize;
    if (password.decrypt(buffer, &length) == 0) {
        ZqWipe(buffer, sizeof buffer);
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId, "Failed to decrypt my own network password.");
        return false;
    }
    ZqWipe(m_networkPassword);
    // strnlen keeps the scan inside the buffer even if no terminator was written.
    m_networkPassword.assign(buffer, strnlen(buffer, sizeof buffer));
    ZqWipe(buffer, sizeof buffer);
    if (m_networkPassword.empty()) {
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId, "Got zero size network password.");
        return false;
    }
    return true;
}

bool CAfKeys::FetchKeys(uint32_t jobId, uint32_t amId, uint32_t copyId, uint64_t afId, Zqc::CIPHER* type,
                        ZqcBucket* keyBytes) {
    if (!type || !keyBytes) return false;
    ZqCriticalSectionLock lock(&m_cs);
    ZQPlatformInfo info;
    ZQA_GetAfileEncKey70Req_t request;
    ZQA_GetAfileEncKey70Resp_t response;
    // GetCipher has refused wider ids already, so for its calls the mask changes nothing. The
    // request points at this array, which must live until the exchange is over.
    uint64_t afIds[1] = {afId & 0xFFFFFFFFu};
    request.ullJobId = jobId;
    request.ullCopyId = copyId;
    request.ullAmId = amId;
    request.uNumAfileIds = 1;
    request.pAfileIds = afIds;

    char const* client = info.getPhysicalMachine();
    if (!client || !*client) {
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId, "Failed to retrieve the physical client name.");
        return false;
    }
    request.pszClientName = client;

    // The password is kept after the first success; without one the call fails before anything is
    // sent.
    if (m_networkPassword.empty() && !FetchPassword(jobId)) return false;

    ReceivedMessage message(m_msgHandler);
    int const rc = m_msgHandler.HandleArchiveManagerCommunications(kMsgGetAfileEncKey70Req, sizeof request, &request,
                                                                   kMsgGetAfileEncKey70Resp, sizeof response,
                                                                   &response);
    // A delivered response has to be freed even when its llStatus reports a failure, so this comes
    // before the status check.
    if (rc == 0) message.Received();
    if (rc != 0 || response.llStatus != 0) {
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId,
                           "Failed to get keys for AmId [%u], CopyId [%u], AfId [%llu]. iRet [%d], Status [%ld]", amId,
                           copyId, static_cast<unsigned long long>(afId), rc, static_cast<long>(response.llStatus));
        return false;
    }
    if (response.uNumKeys == 0 || !response.pKeys) return false;

    // One archive file was asked for, so the first record is the one used.
    ZQA_AfileEncKey70_t const& record = response.pKeys[0];
    if (!record.pszWrappedKey || !*record.pszWrappedKey) {
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId, "Got empty encryption key for AmId [%u], CopyId [%u], AfId [%llu]",
                           amId, copyId, static_cast<unsigned long long>(afId));
        return false;
    }
    try {
        // The key has two layers: the text is unwrapped first, and the result is then decrypted
        // with the network password.
        ZqcBucket unwrapped = Zqc::unWrapKey(record.pszWrappedKey);
        *keyBytes = Zqc::netDecrypt(unwrapped, m_networkPassword.c_str());
    } catch (ZqException const& e) {
        // The message names what failed, never the key.
        m_pDebug->DebugLvl(kFetchKeys, 1, jobId,
                           "Cannot decrypt the encryption key for AmId [%u], CopyId [%u], AfId [%llu]: %s", amId,
                           copyId, static_cast<unsigned long long>(afId), e.getMessage());
        keyBytes->clear();
        return false;
    }
    *type = static_cast<Zqc::CIPHER>(static_cast<uint32_t>(record.ullCipherType));
    m_pDebug->DebugLvl(kFetchKeys, 1, jobId,
                       "Successfully got [%d] bit [%s] encryption key for AmId [%u], CopyId [%u], AfId [%llu]",
                       static_cast<int>(keyBytes->getSize() * 8), Zqc::getCipherName(*type), amId, copyId,
                       static_cast<unsigned long long>(afId));
    return true;
}

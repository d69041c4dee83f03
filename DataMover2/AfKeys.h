#pragma once
// A data mover's cache of archive-file keys and of ready ciphers made from them. Keys are
// asked from the archive manager once per archive file and kept until the entry has been
// idle for longer than the idle time.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "platform/crypto/Zqc.h"
#include "platform/log/EvDebug.h"
#include "platform/server/ArMgrMsgHandler.h"
#include "platform/threads/ZqSync.h"

class CAfKeys : public std::enable_shared_from_this<CAfKeys> {
public:
    struct MapKey {
        uint32_t AmId = 0;
        uint32_t CopyId = 0;
        uint64_t AfId = 0;
        bool operator<(MapKey const& other) const;
    };

    struct MapElement {
        MapKey key;
        uint32_t useCount = 0;
        std::list<ZqcBlockCipher*> idleCiphers;
        int64_t lastRelease = 0;
        ZqcBucket keyBytes;
        Zqc::CIPHER cipherType = Zqc::CIPHER{};
    };

    // A null logger makes the cache log through its own.
    explicit CAfKeys(EvDebug* debug = nullptr);
    // Destroys every cipher the cache made, lent out or not: their keys must not outlive it.
    ~CAfKeys();
    CAfKeys(CAfKeys const&) = delete;
    CAfKeys& operator=(CAfKeys const&) = delete;

    // 0 with a keyed cipher stored through the out pointer; -1 when no key or cipher could
    // be had (the out pointer is left untouched and nothing is cached).
    int GetCipher(uint32_t jobId, uint32_t amId, uint32_t copyId, uint64_t afId, ZqcBlockCipher** cipher);
    // Gives a cipher back; one the cache did not lend is ignored.
    void ReleaseCipher(ZqcBlockCipher* cipher);
    // Evicts entries idle for longer than the idle time, oldest first.
    void Cleanup();
    // Asks the archive manager for the archive file's key: true with the cipher type and the
    // decrypted key bytes. Holds the cache lock (GetCipher already does) because it uses the
    // cached password and the message handler.
    bool FetchKeys(uint32_t jobId, uint32_t amId, uint32_t copyId, uint64_t afId, Zqc::CIPHER* type,
                   ZqcBucket* keyBytes);

    // Seconds an entry stays cached after its last release.
    static constexpr int64_t kIdleTimeSec = 30;

private:
    bool FetchPassword(uint32_t jobId);
    // The entry's first idle cipher, or a new keyed one recorded in the cipher map; null when
    // none can be made.
    ZqcBlockCipher* TakeCipher(MapElement* entry, uint32_t jobId);
    void DestroyCiphersOf(MapElement* entry);

    ZqCriticalSection m_cs;
    std::map<MapKey, std::unique_ptr<MapElement>> m_entries;
    std::map<ZqcBlockCipher*, MapElement*> m_ciphers;
    std::list<MapElement*> m_idle;
    EvDebug* m_pDebug;
    EvDebug m_ownDebug;
    ArMgrMsgHandler m_msgHandler;
    std::string m_networkPassword;
};

#pragma once
// A media file system for tests: objects live in memory, and the drive underneath answers
// each write as the test scripts it. WriteToMedia and RepositionMediaForWrite keep the
// tape contract the base relies on: the transfer count, the end-of-media indicator and
// the close-chunk flag are set exactly as a tape file system sets them.
//
// As a tape (SetMediaTape) it numbers its objects like file marks and opens the object
// before the identity's file number. Its drive can encrypt: bytes accepted while a key is
// set are stored scrambled under that key and come back readable only while the same key
// is set again; every encryption call is recorded with the position it came at.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "MediaFileSystem/cargohostFS.h"

class ScriptedMedium : public media_fsTapeCat {
public:
    // What the drive does with one write request.
    struct DriveStep {
        enum Kind { All, AllThenLeot, Part, Error } kind = All;
        long accepted = 0;  // Part: bytes the drive took before end of media
    };
    enum class Reposition { Ok, Fail, FailNoRetry };

    explicit ScriptedMedium(_JobContext* ctx, bool retrySupported = true)
        : media_fsTapeCat(ctx), m_retrySupported(retrySupported) {}

    // ---- scripting ----
    std::deque<DriveStep> drive;
    std::deque<Reposition> repositions;
    int createAnswer = 0;
    int openAnswer = 0;
    int closeAnswer = 0;
    long long freeBytes = -1;  // negative: the medium cannot tell
    int paddingAnswer = 0;

    // ---- what happened ----
    std::vector<std::vector<char>> objects;  // closed objects, oldest first
    std::vector<char> current;
    std::vector<int> paddingCalls;
    std::vector<long long> physicalUpdates;
    int writeAttempts = 0;
    int repositionCalls = 0;
    std::vector<char> readSource;  // what ReadFromMedia hands out
    size_t readPos = 0;

    // ---- drive encryption ----
    // Bytes [begin, end) of an object stored under keys[key].
    struct KeyRange {
        size_t begin = 0;
        size_t end = 0;
        int key = -1;
    };
    struct EncryptionCall {
        enum Kind { Support, KeySet, KeyCleared } kind = Support;
        std::vector<unsigned char> key;  // KeySet: the key handed over
        size_t object = 0;               // objects closed before the call
        size_t offset = 0;               // bytes of the open object written (or read) before the call
        bool operator==(EncryptionCall const&) const = default;
    };
    int encryptionSupport = 0;  // isHardWareEncryptionSupported's answer
    bool refuseKey = false;
    bool refuseClear = false;
    std::vector<EncryptionCall> encryptionCalls;
    std::vector<std::vector<unsigned char>> keys;  // every key the drive took, by index
    std::vector<std::vector<KeyRange>> objectKeys;  // per closed object
    std::vector<KeyRange> currentKeys;
    std::vector<KeyRange> readKeys;  // of readSource
    int driveKey = -1;              // index into keys; -1 writes and reads in the clear

    // The tape of another medium (a volume mounted again).
    void LoadTape(ScriptedMedium const& other) {
        objects = other.objects;
        objectKeys = other.objectKeys;
        keys = other.keys;
    }

    // ---- access to the base for checks ----
    long long ReadBufferSize() const { return m_nReadBufferSize; }
    long long WriteBufferSize() const { return m_nWriteBufferSize; }
    long long FreeKB() const { return m_nFreeKB; }
    long long PhysicalBytes() const { return m_nPhysicalBytes; }
    long long LogicalBytes() const { return m_nLogicalBytes; }
    long long ReadableBytes() const { return m_nReadableBytes; }
    long long WriteCachedMark() const { return m_nWriteCachedFileMark; }
    long long ReadCachedMark() const { return m_nReadCachedFileMark; }
    long long FlushOffset() const { return m_nFlushOffset; }
    long long WriteOffset() const { return m_nWriteOffset; }
    long long MinFreeKB() const { return m_nMinFreeKB; }
    std::string const& ErrorText() const { return m_sErrorString; }
    void SetErrorText(std::string t) { m_sErrorString = std::move(t); }
    void SetMediaTape(bool on) {
        m_bMediaTape = on;
        m_nFileMarkerSize = on ? 32768 : 0;
    }
    void SetDoNotWriteToMedia(bool on) { m_bDoNotWriteToMedia = on; }
    bool IsWriteMode() const { return m_bWriteMode; }
    bool Spanning() const { return m_bSpanning; }
    void SetMediaOpType(int t) { m_nMediaOpType = t; }

    // ---- the medium ----
    int InitSpecific() override { return 0; }
    int CreateSpecific(MediaFSArchiveFileId_t const*) override {
        current.clear();
        currentKeys.clear();
        if (m_bMediaTape) m_nFileNumber = static_cast<long long>(objects.size());
        return createAnswer;
    }
    int OpenSpecific(MediaFSArchiveFileId_t const* id) override {
        readPos = 0;
        if (m_bMediaTape && openAnswer == 0) {
            // A chunk's file number is the mark after it.
            long long const at = id->m_nFileNumber - 1;
            if (at < 0 || at >= static_cast<long long>(objects.size())) return -1;
            readSource = objects[static_cast<size_t>(at)];
            readKeys = objectKeys[static_cast<size_t>(at)];
        }
        return openAnswer;
    }
    int CloseSpecific(long) override {
        if (closeAnswer < 0) return closeAnswer;
        if (m_bWriteMode) {
            objects.push_back(current);
            objectKeys.push_back(currentKeys);
        }
        current.clear();
        currentKeys.clear();
        return 0;
    }
    long WriteToMedia(char const* buffer, long size, int* eom) override {
        ++writeAttempts;
        m_bCloseChunk = false;
        m_nCurrentTransferCount = 0;
        *eom = 0;
        DriveStep step;
        if (!drive.empty()) {
            step = drive.front();
            drive.pop_front();
        }
        switch (step.kind) {
        case DriveStep::All:
            Accept(buffer, size);
            return size;
        case DriveStep::AllThenLeot:
            Accept(buffer, size);
            *eom = 1;
            m_bCloseChunk = true;
            m_bSpanning = true;
            return -1;
        case DriveStep::Part: {
            Accept(buffer, step.accepted);
            *eom = 1;
            // The rest is tried once more past the early warning.
            DriveStep rest;
            if (!drive.empty()) {
                rest = drive.front();
                drive.pop_front();
            }
            if (rest.kind == DriveStep::All) {
                Accept(buffer + step.accepted, size - step.accepted);
                m_bCloseChunk = true;
            }
            return -1;
        }
        case DriveStep::Error: return -1;
        }
        return -1;
    }
    long ReadFromMedia(char* buffer, long size) override {
        size_t n = std::min(static_cast<size_t>(size), readSource.size() - readPos);
        if (n) std::memcpy(buffer, readSource.data() + readPos, n);
        for (KeyRange const& r : readKeys) {
            if (r.key != driveKey) continue;
            for (size_t p = std::max(r.begin, readPos); p < std::min(r.end, readPos + n); ++p)
                buffer[p - readPos] = static_cast<char>(buffer[p - readPos] ^ KeyStream(r.key, p));
        }
        readPos += n;
        return static_cast<long>(n);
    }
    long GetMarkType() const override { return 1; }
    int UpdateNumPhysicalBytes(long long seconds) override {
        physicalUpdates.push_back(seconds);
        return 0;
    }
    int getFreeSpaceFromMedia(unsigned long long* out) override {
        if (freeBytes < 0) return -1;
        *out = static_cast<unsigned long long>(freeBytes);
        return 0;
    }
    long long GetRemainingSpace() override { return freeBytes; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
    int WriteRetrySupported() override { return m_retrySupported ? 1 : media_fsTapeCat::WriteRetrySupported(); }
    int RepositionMediaForWrite(bool& retry) override {
        ++repositionCalls;
        retry = true;
        Reposition r = Reposition::Ok;
        if (!repositions.empty()) {
            r = repositions.front();
            repositions.pop_front();
        }
        if (r == Reposition::FailNoRetry) retry = false;
        return r == Reposition::Ok ? 0 : -1;
    }
    int WriteInterceptPadding(int padding) override {
        paddingCalls.push_back(padding);
        return paddingAnswer;
    }
    int isHardWareEncryptionSupported() override {
        Note(EncryptionCall::Support, {});
        return encryptionSupport;
    }
    int enableHardwareEncryption(unsigned int keyLength, unsigned char* key) override {
        std::vector<unsigned char> bytes;
        if (key) bytes.assign(key, key + keyLength);
        Note(EncryptionCall::KeySet, bytes);
        if (refuseKey || bytes.empty()) return 0;
        auto known = std::find(keys.begin(), keys.end(), bytes);
        driveKey = static_cast<int>(known - keys.begin());
        if (known == keys.end()) keys.push_back(bytes);
        return 1;
    }
    int disableHardwareEncryption() override {
        Note(EncryptionCall::KeyCleared, {});
        if (refuseClear) return 0;
        driveKey = -1;
        return 1;
    }

private:
    void Accept(char const* buffer, long n) {
        size_t const at = current.size();
        current.insert(current.end(), buffer, buffer + n);
        m_nCurrentTransferCount += n;
        if (driveKey < 0 || n <= 0) return;
        for (size_t p = at; p < current.size(); ++p)
            current[p] = static_cast<char>(current[p] ^ KeyStream(driveKey, p));
        if (!currentKeys.empty() && currentKeys.back().end == at && currentKeys.back().key == driveKey)
            currentKeys.back().end = current.size();
        else
            currentKeys.push_back({at, current.size(), driveKey});
    }
    // The scrambling of byte p of an object under a key: the key and the position both count.
    unsigned char KeyStream(int key, size_t p) const {
        std::vector<unsigned char> const& k = keys[static_cast<size_t>(key)];
        return static_cast<unsigned char>(k[p % k.size()] ^ ((p * 151 + 7) & 0xFF));
    }
    void Note(EncryptionCall::Kind kind, std::vector<unsigned char> key) {
        encryptionCalls.push_back({kind, std::move(key), objects.size(), m_bWriteMode ? current.size() : readPos});
    }
    bool m_retrySupported;
};

/*
 * Stands in for the tape drive below media_fsTapeCat and records what the base does with it. Tests
 * queue drive steps and reposition results and set fixed answers, then call the base, which comes
 * back through the overrides. Each write takes its step from the front of the queue and gathers
 * the accepted bytes in the current object; a successful close in write mode moves that object to
 * the finished list. An empty queue means success, so a test scripts only the calls up to the last
 * one that must go wrong. The accessors expose the base's own counters for comparison.
 */
#pragma once
// A media file system for tests: objects live in memory, and the drive underneath answers
// each write as the test scripts it. WriteToMedia and RepositionMediaForWrite keep the
// tape contract the base relies on: the transfer count, the end-of-media indicator and
// the close-chunk flag are set exactly as a tape file system sets them.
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
        // Must lie between 0 and the size of the write, because this many bytes are copied from
        // the caller's buffer without a check.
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
    // The marker size follows the flag, so the base never sees tape mode with a marker size of 0
    // through this call.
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
        return createAnswer;
    }
    int OpenSpecific(MediaFSArchiveFileId_t const*) override {
        readPos = 0;
        return openAnswer;
    }
    // A failed close returns before anything is stored or cleared, so the current object is still
    // complete if the close is tried again.
    int CloseSpecific(long) override {
        if (closeAnswer < 0) return closeAnswer;
        if (m_bWriteMode) objects.push_back(current);
        current.clear();
        return 0;
    }
    // Returns the size only for a plain full write. At end of media the result is -1 even when
    // every byte was taken, so the caller must tell the outcomes apart by the transfer count, the
    // indicator and the close-chunk flag.
    long WriteToMedia(char const* buffer, long size, int* eom) override {
        ++writeAttempts;
        m_bCloseChunk = false;
        // Restarted on each call, so the count covers this write alone.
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
        // One such write can use two steps. With size 1000 and 600 accepted, a following All, or
        // an empty queue, takes the other 400: the count is 1000 and the chunk may be closed.
        // After a following step of another kind the count stays at 600 and the flag stays false.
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
        // The indicator and the count are both still 0, which separates a plain error from end of
        // media.
        case DriveStep::Error: return -1;
        }
        return -1;
    }
    // Returns fewer bytes near the end of the source and 0 once it is used up. Opening an object
    // starts again from the beginning.
    long ReadFromMedia(char* buffer, long size) override {
        size_t n = std::min(static_cast<size_t>(size), readSource.size() - readPos);
        if (n) std::memcpy(buffer, readSource.data() + readPos, n);
        readPos += n;
        return static_cast<long>(n);
    }
    long GetMarkType() const override { return 1; }
    int UpdateNumPhysicalBytes(long long seconds) override {
        physicalUpdates.push_back(seconds);
        return 0;
    }
    // Unknown free space is reported as a failure here and leaves the output untouched, while
    // GetRemainingSpace hands out the negative value itself.
    int getFreeSpaceFromMedia(unsigned long long* out) override {
        if (freeBytes < 0) return -1;
        *out = static_cast<unsigned long long>(freeBytes);
        return 0;
    }
    long long GetRemainingSpace() override { return freeBytes; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
    int WriteRetrySupported() override { return m_retrySupported ? 1 : media_fsTapeCat::WriteRetrySupported(); }
    // A failure still allows another try unless the script says FailNoRetry, so the two kinds of
    // failure differ only in the flag.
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

private:
    void Accept(char const* buffer, long n) {
        current.insert(current.end(), buffer, buffer + n);
        m_nCurrentTransferCount += n;
    }
    bool m_retrySupported;
};

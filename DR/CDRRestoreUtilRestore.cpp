#include "DR/CDRRestoreUtil.h"
#include "DataMover2/DrReaderMetaData.h"
#include "platform/crypto/Zqc.h"

bool CDRRestoreUtil::InitializeForRestore(char const*) { return false; }
bool CDRRestoreUtil::InitializeForRestore(unsigned long) { return false; }
bool CDRRestoreUtil::InitializeForMultiplexedRestore() { return false; }
bool CDRRestoreUtil::InitializeForFMRestore(unsigned long) { return false; }
void CDRRestoreUtil::addFileToRestore(unsigned long aFileId) { m_mapAFileCiphers[aFileId] = nullptr; }
void CDRRestoreUtil::SetRestoreFileNames(bool flag, std::string text) {
    m_bRestoreFileNames = flag;
    m_sRestoreFileNames = std::move(text);
}
void CDRRestoreUtil::clearAllMaps() {
    for (auto& [id, cipher] : m_mapAFileCiphers) delete cipher;
    m_mapAFileCiphers.clear();
}
void CDRRestoreUtil::printRestoreChunks() {}

bool CDRRestoreUtil::ReadData(char*, int, unsigned long&, unsigned long&, bool&) { return false; }
bool CDRRestoreUtil::ReadDataFromCurrentChunk(char*, unsigned long&, unsigned long&, bool&) { return true; }
bool CDRRestoreUtil::ReadDataFromNewChunk(bool& chunkReady) {
    chunkReady = false;
    return false;
}
bool CDRRestoreUtil::ReadDataForNewFMChunk(bool& chunkReady) {
    chunkReady = false;
    return false;
}
bool CDRRestoreUtil::RestoreOperation(unsigned long aFileId, int* status) {
    bool const ok = RestoreOperation(aFileId);
    if (status && m_nRestoreStatus == 1) *status = 1;
    return ok;
}
bool CDRRestoreUtil::RestoreOperation(unsigned long) { return false; }
void CDRRestoreUtil::displayRestoreFileName(std::string&, void*) {}
void CDRRestoreUtil::displayRestoreFileSize(std::string&, void*) {}

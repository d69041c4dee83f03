#include "MediaFileSystem/SIFile.h"

#include "common/BufferedFileReader.h"

CSIFile::CSIFile(_ZqLogDef* logDef) : m_pLogDef(logDef) {}

CSIFile::~CSIFile() { DeInit(); }

int CSIFile::Init(CFSInitParams*, unsigned long long, unsigned int, bool) { return -1; }
int CSIFile::DeInit() { return 0; }
int CSIFile::OpenDataFile_5(unsigned long long, unsigned long long, int, unsigned long long, bool) { return -1; }
int CSIFile::OpenDataFile_1(unsigned long long) { return -1; }
int CSIFile::OpenDataFile_4(unsigned int, unsigned int, unsigned int, bool) { return -1; }
int CSIFile::OpenDataFileAndSeek(unsigned int, unsigned int, unsigned long long, unsigned int) { return -1; }
int CSIFile::IsSFileValid(unsigned int) { return -1; }
int CSIFile::Seek(unsigned long long) { return -1; }
int CSIFile::CloseDataFile() { return 0; }
unsigned int CSIFile::ReadMetaData(void*, unsigned int) { return kReadBad; }
unsigned int CSIFile::ReadData(void*, unsigned int) { return kReadBad; }
void CSIFile::ToString() {}
CYjError CSIFile::OpenWithRetry(CBufferedFileReader*, char const*, int, int) { return CYjError::Success(); }
CYjError CSIFile::ReadWithRetry(CBufferedFileReader*, char*, unsigned int, unsigned int*, bool&) {
    return CYjError::Success();
}

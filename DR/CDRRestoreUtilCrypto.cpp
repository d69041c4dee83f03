#include "DR/CDRRestoreUtil.h"
#include "platform/crypto/Zqc.h"

bool CDRRestoreUtil::checkAndPrepareForEncryptedData() { return false; }
bool CDRRestoreUtil::retriveEncryptionKeys(AFileMetaDataRec*, ZqcBucket&, ZqcBucket&) { return false; }
void CDRRestoreUtil::SetPassPhrase(std::string passPhrase) { m_lstPassPhrases.push_back(std::move(passPhrase)); }
bool CDRRestoreUtil::VerifyPassword() { return false; }

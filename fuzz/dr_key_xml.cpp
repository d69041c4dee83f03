// The key XML of an encrypted archive file as the catalogue holds it: the restore utility
// reads the RSA key and the data key from it. Input: the record's RSA-key text, cut to the
// field's width (a full field carries no terminator).
#include <algorithm>
#include <cstring>
#include <memory>

#include "DR/CDRRestoreUtil.h"
#include "fuzz/FuzzSupport.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"

namespace {

// The configuration a media host keeps: the key-wrap secret and the built-in pass phrase.
void Configure() {
    static bool const done = [] {
        zqfuzz::PrivateHome();
        ZQPlatformInfo info;
        if (!info.setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, "000102030405060708090A0B0C0D0E0F"))
            std::abort();
        std::string phrase(Zqc::kBuiltInPassPhraseDigits, 'A');
        if (!info.setString(Zqc::kKeyWrapSecretSection, Zqc::kBuiltInPassPhraseName,
                            Zqc::wrapText(phrase.c_str()).c_str()))
            std::abort();
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Configure();
    zqfuzz::InputScope const scope;
    auto rec = std::make_unique<AFileMetaDataRec>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->aFileId = 1;
    rec->encryptionType = Zqc::CIPHER_AES_256;
    rec->passPhraseType = 2;
    std::memcpy(rec->rsaPriKey, data, std::min(size, sizeof rec->rsaPriKey));
    std::strcpy(rec->dataEncKey, "A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6A6");
    static CDRRestoreUtil* const util = new CDRRestoreUtil();
    ZqcBucket dataKey;
    ZqcBucket rsaKey;
    if (util->retriveEncryptionKeys(rec.get(), dataKey, rsaKey) && dataKey.getSize() == 0) __builtin_trap();
    return 0;
}

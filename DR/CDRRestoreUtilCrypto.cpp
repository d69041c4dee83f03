/*
 * Turns the key texts kept with an archive file's metadata into a ready block cipher, so that
 * encrypted data can be restored. checkAndPrepareForEncryptedData walks a map of archive file ids
 * and has prepareAFileCipher fill the entries. That method gets the data key by one of two routes,
 * chosen by passPhraseType, and hands the finished cipher to the map, which owns it. Pass phrases
 * collect in a list shared across archive files, so SetPassPhrase must come before the preparation
 * to spare the user a question. VerifyPassword stands apart and touches neither the map nor the
 * list.
 */
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstring>
#include <ctime>
#include <memory>

#include "DR/CDRRestoreUtil.h"
#include "platform/base/ZqWipe.h"
#include "platform/crypto/Zqc.h"
#include "platform/crypto/ZqcKeyTexts.h"
#include "platform/xml/CNXml.h"

namespace {

// Also the log label of prepareAFileCipher, unlockDataKey and findPassPhrase, so their lines
// appear under this one name.
constexpr char kPrepare[] = "checkAndPrepareForEncryptedData";
constexpr char kRetrieve[] = "retriveEncryptionKeys";
constexpr char kRefused[] = "We're sorry. Data cannot be recovered without a valid pass-phrase.";
constexpr char kXmlKeyElement[] = "RSAPriKeyInfo";

// Text of a fixed-width field; false when it fills the field without its NUL (a damaged
// record), so nothing reads past it.
template <size_t N>
bool KeyFieldText(char const (&field)[N], std::string& out) {
    // With N = 4, the bytes "abc" and a NUL give n = 3 and pass; "abcd" gives n = 4 = N and is
    // refused, leaving out unchanged.
    size_t n = strnlen(field, N);
    if (n == N) return false;
    out.assign(field, n);
    return true;
}

// Wipes a secret text before its memory is released.
struct Wiped {
    std::string text;
    // Runs on early returns and during exceptions too, so the functions below need no cleanup code
    // on their many exits.
    ~Wiped() { ZqWipe(text); }
};

// The question that asks the user for the pass phrase of the archive file's backup.
std::string PassPhrasePrompt(AFileMetaDataRec const& rec, std::string const& clientName) {
    time_t const when = static_cast<time_t>(rec.backupTime);
    // Zeroed first, so the fields printed below are defined even if gmtime_r fails and fills
    // nothing in.
    struct tm t = {};
    gmtime_r(&when, &t);
    char bkpTime[64];
    // tm counts years from 1900 and months from 0, hence the additions. The time is UTC and
    // unpadded: a backupTime of 0 prints as "1970-1-1 0:0:0".
    std::snprintf(bkpTime, sizeof bkpTime, "%d-%d-%d %d:%d:%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    char prompt[1024];
    std::snprintf(prompt, sizeof prompt,
                  "Data from media may be pass phrase encrypted.Enter Pass Phrase for Client - "
                  "%s, Job Id - %u, Bkp Time - %s",
                  clientName.c_str(), rec.createJobIdLow, bkpTime);
    return prompt;
}

}  // namespace

// Returns true only if every archive file in the map could be prepared, or for an ASR restore.
// With m_nAFileId at 0 the entries already in the map are prepared; with neither an id nor entries
// there is nothing to work on, which counts as failure.
bool CDRRestoreUtil::checkAndPrepareForEncryptedData() {
    if (m_bASRRestore) {
        m_log.Debug(kPrepare, "For ASR restores the encryption is off.");
        return true;
    }
    if (m_nAFileId == 0 && m_mapAFileCiphers.empty()) {
        m_log.Debug(kPrepare, "Archive File Id not set.");
        return false;
    }
    if (m_nAFileId != 0) {
        // A cipher prepared before is replaced below; dropping the pointer would leak it.
        ZqcBlockCipher*& slot = m_mapAFileCiphers[m_nAFileId];
        delete slot;
        slot = nullptr;
    }
    // Entries from earlier calls are prepared again as well. The first failure ends the walk, so
    // later entries keep what they had.
    for (auto& [aFileId, slot] : m_mapAFileCiphers)
        if (!prepareAFileCipher(aFileId, slot)) return false;
    return true;
}

// Reads the metadata record, opens the data key and stores a keyed cipher in slot. Until that last
// step slot is left alone, so a failure never leaves a half-prepared cipher in the map.
bool CDRRestoreUtil::prepareAFileCipher(uint64_t aFileId, ZqcBlockCipher*& slot) {
    auto const id = static_cast<long>(aFileId);
    auto rec = std::make_unique<AFileMetaDataRec>();
    std::memset(rec.get(), 0, sizeof *rec);
    // Having no database is treated like a failed query, with 10001 as the code that gets logged.
    int code = m_pDatabase ? m_pDatabase->GetAFileMetaDataInfo(static_cast<uint32_t>(aFileId), rec.get()) : 10001;
    if (code != 0) {
        m_log.Debug(kPrepare, "Failed to get AFileId [%ld] info from database. Error:[%d]", id, code);
        return false;
    }
    // A member, not a value per archive file: after the walk it holds the type of the last file
    // whose record was read.
    m_nEncryptionType = static_cast<int32_t>(rec->encryptionType);
    // Success without a cipher: an entry just added to the map stays null for an unencrypted
    // archive file.
    if (m_nEncryptionType == 0) {
        m_log.Debug(kPrepare, "AFileId [%ld] is not encrypted.", id);
        return true;
    }
    m_log.Debug(kPrepare, "AFileId [%ld] is encrypted.", id);

    Wiped dataKeyText;
    Wiped rsaKeyText;
    std::string clientName;
    if (!KeyFieldText(rec->dataEncKey, dataKeyText.text) || !KeyFieldText(rec->rsaPriKey, rsaKeyText.text) ||
        !KeyFieldText(rec->clientName, clientName)) {
        m_log.Debug(kPrepare, "Key texts of AFileId [%ld] in the catalogue are damaged.", id);
        return false;
    }
    if (dataKeyText.text.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Encryption key was not stored on the media for AFileId [%ld].Client property 'Data "
                      "Encryption' was set to 'No Access' for Spoolview.",
                      id);
        m_log.Debug(kPrepare, "%s", text);
        // The log gets the text every time, the user only once: the flag is shared by the archive
        // files, so several without a key don't raise a message each.
        if (!m_bErrorThrownToUser) {
            std::string shown = text;
            DisplayMsg(shown, DrDisplay::kErrorOnce);
            m_bErrorThrownToUser = true;
        }
        return false;
    }

    try {
        ZqcBucket dataKey;
        ZqcBucket rsaKey;
        // For type 2 the rsaPriKey field holds an XML document and no pass phrase is asked for;
        // the other types go through unlockDataKey.
        if (rec->passPhraseType == 2) {
            if (!retriveEncryptionKeys(rec.get(), dataKey, rsaKey)) {
                m_log.Debug(kPrepare, "Exception!! Could not decrypt keys.");
                return false;
            }
        } else if (!unlockDataKey(*rec, dataKeyText.text, rsaKeyText.text, clientName, dataKey, rsaKey)) {
            return false;
        }
        std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(static_cast<Zqc::CIPHER>(m_nEncryptionType)));
        if (!cipher) {
            m_log.Debug(kPrepare, "No cipher for encryption type [%d] of AFileId [%ld].", m_nEncryptionType, id);
            return false;
        }
        cipher->setKey(dataKey);
        // The old cipher goes only after setKey has succeeded. If setKey throws, the unique_ptr
        // frees the new one and slot still points to a live object.
        delete slot;
        slot = cipher.release();
        m_log.Debug(kPrepare, "Set ciphter type [%d] in map for AfileID [%ld]", m_nEncryptionType, id);
    } catch (ZqException const& e) {
        // The cause goes on the line that stops the restore; no key or pass phrase is in it.
        m_sLastErrorMsg = std::string("its key cannot be opened from its key texts: ") + e.getMessage();
        m_log.Debug(kPrepare, "Exception!! Could not decrypt keys.");
        return false;
    } catch (...) {
        m_log.Debug(kPrepare, "Exception!! Could not decrypt keys.");
        return false;
    }
    return true;
}

// Tries the cheapest way first: a data key without RSA protection, then the built-in pass phrase,
// then the user's. Returns false when the user's pass phrase is not obtained; other failures leave
// as exceptions for prepareAFileCipher to catch.
bool CDRRestoreUtil::unlockDataKey(AFileMetaDataRec const& rec, std::string const& dataKeyText,
                                   std::string const& rsaKeyText, std::string const& clientName, ZqcBucket& dataKey,
                                   ZqcBucket& rsaKey) {
    if (rsaKeyText.empty()) {
        // The data key kept without RSA protection.
        dataKey = Zqc::unWrapKey(dataKeyText.c_str());
        return true;
    }
    Wiped passPhrase;
    bool builtInFailed = false;
    // A failure here is an expected outcome, not an error: it only shows that the built-in pass
    // phrase doesn't fit, so it is noted in a flag and the choice is made after the block.
    try {
        passPhrase.text = Zqc::builtInPassPhrase();
        rsaKey = Zqc::openRsaKeyText(rsaKeyText.c_str(), dataKeyText.c_str(), passPhrase.text);
    } catch (...) {
        m_log.Debug(kPrepare,
                    "The data is not built in pass phrase encrypted.pass-phrase from user may be "
                    "required to restore the data");
        builtInFailed = true;
    }
    // On success findPassPhrase has already filled rsaKey, so the data key can be opened straight
    // away.
    if (builtInFailed && rec.passPhraseType != 0 &&
        !findPassPhrase(rec, clientName, dataKeyText, rsaKeyText, passPhrase.text, rsaKey))
        return false;
    // Without a user's pass phrase allowed, this throws: the key stays shut.
    if (builtInFailed && rec.passPhraseType == 0)
        rsaKey = Zqc::openRsaKeyText(rsaKeyText.c_str(), dataKeyText.c_str(), passPhrase.text);
    dataKey = Zqc::openDataKeyText(dataKeyText.c_str(), rsaKey);
    return true;
}

// Tries the cached pass phrases in the order they were added, then asks until one opens the key or
// the user gives up. A phrase counts as right only because the key texts open with it, and rsaKey
// is set by that same attempt.
bool CDRRestoreUtil::findPassPhrase(AFileMetaDataRec const& rec, std::string const& clientName,
                                    std::string const& dataKeyText, std::string const& rsaKeyText,
                                    std::string& passPhrase, ZqcBucket& rsaKey) {
    m_log.Debug(kPrepare, "Pass Phrase will be required from user if not cached.");
    // Why the last pass phrase tried did not open the texts: the line of a refusal names it.
    m_sLastErrorMsg.clear();
    // Only ZqException means a wrong phrase; anything else passes through to the catch in
    // prepareAFileCipher and ends the attempt.
    auto opens = [&](std::string const& phrase) {
        try {
            rsaKey = Zqc::openRsaKeyText(rsaKeyText.c_str(), dataKeyText.c_str(), phrase);
            return true;
        } catch (ZqException const& e) {
            m_sLastErrorMsg = e.getMessage();
            return false;
        }
    };
    for (std::string const& cached : m_lstPassPhrases) {
        if (opens(cached)) {
            m_log.Debug(kPrepare, "Pass Phrase found in cache.");
            passPhrase = cached;
            return true;
        }
    }
    while (true) {
        // The same string carries the question in and the typed answer out, so it is built afresh
        // each round and wiped at the end of it.
        Wiped answer{PassPhrasePrompt(rec, clientName)};
        // Without a callback nobody can type one: a refusal, or the
        // question would be asked for ever.
        bool given = m_pfnDisplayCB && DisplayMsg(answer.text, DrDisplay::kAskPassPhrase);
        if (given && opens(answer.text)) {
            m_log.Debug(kPrepare, "Successfully validated user-supplied pass-phrase.");
            // Kept for the archive files that follow: one opened by the same phrase won't raise
            // the question again.
            m_lstPassPhrases.push_back(answer.text);
            passPhrase = answer.text;
            return true;
        }
        if (given) {
            std::string failed = "We're sorry, but the pass-phrase that you have entered failed validation.";
            // given now means that the user wants another try. Declining here and dismissing the
            // question itself both end in the refusal below.
            given = m_pfnDisplayCB && DisplayMsg(failed, DrDisplay::kPassPhraseFailed);
        }
        if (!given) {
            std::string refused = kRefused;
            DisplayMsg(refused, DrDisplay::kRequest);
            m_log.Debug(kPrepare, "User failed to provide a pass-phrase.");
            return false;
        }
    }
}

// Opens the keys through a chain: the built-in pass phrase opens the master key, the master key
// unwraps the RSA private key, and that decrypts the data key. It accepts passPhraseType 2 only.
bool CDRRestoreUtil::retriveEncryptionKeys(AFileMetaDataRec* rec, ZqcBucket& dataKey, ZqcBucket& rsaKey) {
    using namespace xercesc;
    if (!rec) return false;
    if (rec->passPhraseType < 2) {
        m_log.Debug(kRetrieve, "Passphrase != 2 Encryptiopn not supported");
        return false;
    }
    if (rec->passPhraseType > 2) return false;
    Wiped xml;
    Wiped dataKeyText;
    if (!KeyFieldText(rec->rsaPriKey, xml.text) || !KeyFieldText(rec->dataEncKey, dataKeyText.text)) {
        m_log.Debug(kRetrieve, "Key texts of AFileId [%u] in the catalogue are damaged.", rec->aFileId);
        return false;
    }
    try {
        cnxml::DocumentPtr doc;
        if (!cnxml::Ready() || cnxml::ParseDocument(xml.text, doc).IsError() || !doc) {
            m_log.Debug(kRetrieve, "Failed to get DOM Document from XML");
            return false;
        }
        XMLCh* tag = XMLString::transcode(kXmlKeyElement);
        // The list and its nodes belong to the document, so they are not freed here and doc must
        // outlive keyInfo.
        DOMNodeList* nodes = doc->getElementsByTagName(tag);
        XMLString::release(&tag);
        if (!nodes) {
            m_log.Debug(kRetrieve, "Failed to get Root node from XML");
            return false;
        }
        // Exactly one element is required: with none there is no key, and with two it would be
        // unclear which one applies.
        if (nodes->getLength() != 1) {
            m_log.Debug(kRetrieve, "Inappropriate number [%lu] of Root nodes in XML",
                        static_cast<unsigned long>(nodes->getLength()));
            return false;
        }
        auto* element = dynamic_cast<DOMElement*>(nodes->item(0));
        if (!element) {
            m_log.Debug(kRetrieve, "Failed to get Root node from XML");
            return false;
        }
        CNXmlElement keyInfo(element);
        try {
            std::string provider;
            // The empty check has to precede the look at the first character, which decides alone.
            if (!keyInfo.text("KeyProviderType", provider) || provider.empty() || provider[0] != '1')
                throw ZqException(kRetrieve, "KeyProvider not 1 User Defined Encryption Not supported");
            Wiped masterKeyId;
            Wiped priKey;
            keyInfo.text("MasterKeyId", masterKeyId.text);
            keyInfo.text("PriKey", priKey.text);
            Wiped builtIn{Zqc::builtInPassPhrase()};
            ZqcBucket masterKey = Zqc::decryptRSAPriKey(Zqc::unWrapKey(masterKeyId.text.c_str()), builtIn.text);
            std::unique_ptr<ZqcBlockCipher> wrapping(Zqc::createCipher(Zqc::CIPHER_AES_256));
            if (!wrapping) throw ZqException(kRetrieve, "E_ARCH_FAILED_TO_DECRYPT_COPY_RSA_KEY");
            wrapping->setKey(masterKey);
            // keyWrap gets a plain pointer while wrapping keeps ownership; declared earlier,
            // wrapping is destroyed later.
            ZqcKeyWrap keyWrap(wrapping.get());
            // PriKey is hexadecimal text, so it is turned into bytes before unwrapping.
            rsaKey = keyWrap.unWrap(Zqc::hex2bin(priKey.text.c_str()));
            dataKey = Zqc::decryptDataKey(Zqc::unWrapKey(dataKeyText.text.c_str()), rsaKey, false);
            return true;
        } catch (ZqException const& e) {
            m_log.Debug(kRetrieve, "Caught exception %s", e.getMessage());
            return false;
        }
    } catch (...) {
        // The key text comes from the media: whatever the XML library throws at it is a
        // failure of this record, never the caller's problem.
        m_log.Debug(kRetrieve, "Failed to get DOM Document from XML");
        return false;
    }
}

// Adds to the list rather than replacing it, so several phrases can be supplied; they are tried
// oldest first.
void CDRRestoreUtil::SetPassPhrase(std::string passPhrase) { m_lstPassPhrases.push_back(std::move(passPhrase)); }

bool CDRRestoreUtil::VerifyPassword() {
    auto field = [this](zqlabel::Field f) {
        // Bounded by the field's width, so a value that fills it without a NUL is taken whole,
        // unlike in KeyFieldText, which refuses one.
        return std::string(OMLField(f), strnlen(OMLField(f), zqlabel::Place(f).width));
    };
    std::string text = field(zqlabel::Field::DRPassword);
    // Only this exact text gets the suffix: with an id field of "7" the callback receives
    // "Murk*7".
    if (text == "Murk") text += "*" + field(zqlabel::Field::MMSArdmeshId);
    bool ok = DisplayMsg(text, DrDisplay::kVerifyPassword);
    if (!ok) m_log.Debug("CDRRestoreUtil::VerifyPassword", "Failed to verify password");
    return ok;
}

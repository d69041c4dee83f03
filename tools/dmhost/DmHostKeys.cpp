#include "tools/dmhost/DmHostKeys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/base/YjError.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/ZqcKeyTexts.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/MMErrorCodes.h"
#include "tools/dmhost/DmHostFiles.h"

namespace fs = std::filesystem;

namespace dmhost {
namespace {

constexpr Zqc::CIPHER kCipher = Zqc::CIPHER_AES_256;
constexpr int kRsaBits = 2048;
constexpr uint32_t kKeyWrapSecretBytes = 32;
constexpr uint32_t kNetworkPasswordBytes = 24;
// The archive manager's key texts carry the RSA key (not the kind without it), and a pass
// phrase from the user opens it.
constexpr uint32_t kKeyKindWithPrivateKey = 1;
constexpr uint32_t kUserPassPhrase = 1;
// The kind of key record kept as a key description, which this host never makes.
constexpr uint64_t kPassPhraseXml = 2;

// A secret text wiped when it goes.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(Secret const&) = delete;
    Secret& operator=(Secret const&) = delete;
    ~Secret() { ZqWipe(text); }
};

std::string Hex(ZqcBucket const& bytes) { return Zqc::bin2hex(bytes); }

// What a pass-phrase file may hold around a pass phrase that is not part of it when typed.
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// How long a read of the pass-phrase file waits for its writer before it looks for a stop.
constexpr int kStopPollMs = 50;

// The file's bytes into text, read no further than the longest file taken (a device never
// ends); size is how many. A pipe or fifo is read as its writer gives it, and waited for
// while none has opened it yet: never in a blocking open, so that a stop signal ends the wait.
int ReadWhole(std::string const& file, std::string& text, size_t& size, HostError& error) {
    std::string const cannot = "Cannot read the pass phrases of " + file;
    Fd const fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return FailErrno(error, errno, cannot);
    text.resize(kMaxPassPhraseFileBytes + 1);
    size = 0;
    while (size < text.size()) {
        pollfd ready{fd.Get(), POLLIN, 0};
        int const polled = ::poll(&ready, 1, kStopPollMs);
        if (int const stop = StopSignal(); stop != 0)
            return FailStopped(error, stop, "Reading the pass phrases of " + file);
        if (polled < 0 && errno != EINTR) return FailErrno(error, errno, cannot);
        if (polled <= 0) continue;
        ssize_t const n = ::read(fd.Get(), text.data() + size, text.size() - size);
        if (n == 0) break;
        if (n > 0)
            size += static_cast<size_t>(n);
        else if (errno != EAGAIN && errno != EINTR)
            return FailErrno(error, errno, cannot);
    }
    return 0;
}

}  // namespace

PassPhrases::~PassPhrases() {
    for (std::string& p : list) ZqWipe(p);
}

int ReadPassPhraseFile(std::string const& file, std::list<std::string>& out, HostError& error) {
    if (file.empty()) return 0;
    std::error_code ec;
    if (fs::is_directory(file, ec))
        return Fail(error, MMErr::kBadParameter, file + " is a folder, not a file of pass phrases");
    Secret whole;
    size_t size = 0;
    if (ReadWhole(file, whole.text, size, error) != 0) return -1;
    if (size > kMaxPassPhraseFileBytes)
        return Fail(error, MMErr::kBadParameter,
                    file + " is longer than " + std::to_string(kMaxPassPhraseFileBytes / 1024) +
                        " KiB: a file of pass phrases is taken only up to that size");
    for (size_t at = 0; at < size;) {
        size_t end = whole.text.find('\n', at);
        if (end == std::string::npos || end > size) end = size;
        size_t stop = end;
        if (stop > at && whole.text[stop - 1] == '\r') --stop;
        // A line of nothing but blanks is no pass phrase, as an empty one is not.
        size_t const word = whole.text.find_first_not_of(kBlanks, at);
        if (word < stop) out.emplace_back(whole.text, at, stop - at);
        at = end + 1;
    }
    return 0;
}

int CheckNewPassPhrase(std::string const& file, std::string const& phrase, HostError& error) {
    std::string const anew = " (the pass phrase typed anew at a restore would lack ";
    if (phrase.starts_with(kByteOrderMark))
        return Fail(error, MMErr::kBadParameter,
                    "The pass phrase of " + file + " begins with a byte-order mark: save the file without one" + anew +
                        "it)");
    if (kBlanks.find(phrase.front()) != std::string_view::npos || kBlanks.find(phrase.back()) != std::string_view::npos)
        return Fail(error, MMErr::kBadParameter,
                    "The pass phrase of " + file + " begins or ends with blanks: take them out" + anew + "them)");
    return 0;
}

std::string PassPhraseRefusal(std::string const& file, size_t phrases) {
    if (file.empty()) return "its key needs a pass phrase: give it with --pass-phrase-file F";
    if (phrases == 0) return file + " holds no pass phrase";
    return "no pass phrase in " + file + " opens its key";
}

std::string ClearRecordRefusal(uint32_t afId) {
    return "a record of the encrypted archive file " + std::to_string(afId) +
           " is stored in clear: the media are damaged or were changed";
}

int SetUpKeySecrets(HostError& error) {
    try {
        ZQPlatformInfo info;
        Secret secret;
        if (!info.getString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, secret.text) || secret.text.empty()) {
            secret.text = Hex(Zqc::randomKey(kKeyWrapSecretBytes));
            if (!info.setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, secret.text.c_str()))
                return Fail(error, MMErr::kAccessDenied, "Cannot keep the key-wrap secret in the registry");
        }
        Secret password;
        CYjError const kept = GetWrappedNetworkPassword(password.text);
        if (kept.IsError() && FXErrorUtil::Number(kept) != ArchiveManagerDS::kErrNotConfigured)
            return Fail(error, MMErr::kUnknownPlatformError,
                        "Cannot read the network password: " + FXErrorUtil::Text(kept));
        if (kept.IsError() || password.text.empty()) {
            password.text = Hex(Zqc::randomKey(kNetworkPasswordBytes));
            if (CYjError const e = centraladmin::SetNetworkPassword(password.text); e.IsError())
                return Fail(error, MMErr::kUnknownPlatformError,
                            "Cannot set the network password: " + FXErrorUtil::Text(e));
        }
    } catch (ZqException const& e) {
        return Fail(error, MMErr::kUnknownPlatformError, std::string("Cannot make the key secrets: ") + e.getMessage());
    }
    return 0;
}

int MakeArchiveFileKey(std::string const& passPhrase, ArchiveFileKey& key, HostError& error) {
    if (Zqc::isBlankPassPhrase(passPhrase.c_str()))
        return Fail(error, MMErr::kBadParameter, "An encrypted backup needs a pass phrase of more than blanks");
    try {
        key.cipher.reset(Zqc::createCipher(kCipher));
        ZqcBucket const dataKey = Zqc::randomKey(key.cipher->getKeySize());
        ZqcBucket const rsa = Zqc::makeRSAKey(kRsaBits);
        Zqc::KeyTexts texts = Zqc::makeKeyTexts(dataKey, rsa, passPhrase.c_str());
        key.rsaKeyText = std::move(texts.rsaKeyText);
        key.dataKeyText = std::move(texts.dataKeyText);
        Secret password;
        if (CYjError const e = ArchiveManagerDS().getNetworkPassword(password.text); e.IsError())
            return Fail(error, MMErr::kUnknownPlatformError,
                        "Cannot read the network password: " + FXErrorUtil::Text(e));
        key.serverKeyText = Hex(Zqc::wrapKey(Zqc::netEncrypt(dataKey, password.text.c_str())));
        key.cipher->setKey(dataKey);
    } catch (ZqException const& e) {
        key.cipher.reset();
        return Fail(error, MMErr::kUnknownPlatformError,
                    std::string("Cannot make the archive file's key: ") + e.getMessage());
    }
    return 0;
}

int StoreArchiveFileKey(int afId, ArchiveFileKey const& key, HostError& error) {
    auto const id = static_cast<uint64_t>(afId);
    CYjError e = centraladmin::SetAfileKeyTexts(id, kCopy, kKeyKindWithPrivateKey, kCipher, key.dataKeyText,
                                                key.rsaKeyText, kUserPassPhrase);
    if (!e.IsError()) e = centraladmin::AddAfileKey(kArdmesh, kCopy, id, kCipher, key.serverKeyText);
    if (e.IsError())
        return Fail(error, MMErr::kUnknownPlatformError,
                    "Cannot hand the key of archive file " + std::to_string(afId) +
                        " to the archive manager: " + FXErrorUtil::Text(e));
    return 0;
}

int OpenArchiveFileKey(int afId, std::string const& passPhraseFile, std::unique_ptr<ZqcBlockCipher>& cipher,
                       HostError& error) {
    cipher.reset();
    PassPhrases phrases;
    if (ReadPassPhraseFile(passPhraseFile, phrases.list, error) != 0) return -1;
    GetAfileInfoArgs_t args;
    args.ullArg[0] = static_cast<uint64_t>(afId);
    args.ullArg[3] = kCopy;
    GetAfileInfoRet_t info;
    if (CYjError const e = ArchiveManagerDS().getAfileInfo(args, info); e.IsError())
        return Fail(error, MMErr::kUnknownPlatformError,
                    "Looking up the keys of archive file " + std::to_string(afId) + ": " + FXErrorUtil::Text(e));
    if (info.ullEncryptionType == 0) return 0;
    std::string const what = "Archive file " + std::to_string(afId) + " is encrypted: ";
    if (info.sDataEncKey.empty()) return Fail(error, kRefused, what + "its key was not kept");
    if (!info.sRsaPriKey.empty() && info.ullNeedPassPhrase == kPassPhraseXml)
        return Fail(error, kRefused, what + "its key is kept in a form this host does not open");
    try {
        std::unique_ptr<ZqcBlockCipher> keyed(Zqc::createCipher(static_cast<Zqc::CIPHER>(info.ullEncryptionType)));
        if (!keyed)
            return Fail(error, kRefused,
                        what + "its cipher type " + std::to_string(info.ullEncryptionType) + " is not known");
        ZqcBucket dataKey;
        if (info.sRsaPriKey.empty()) {
            dataKey = Zqc::unWrapKey(info.sDataEncKey.c_str());
        } else {
            // Each pass phrase opens the texts on its own: those written on this home are wrapped
            // under its secret, later ones under keys the pass phrase gives.
            std::string why;
            ZqcBucket rsa;
            for (std::string const& p : phrases.list) {
                try {
                    rsa = Zqc::openRsaKeyText(info.sRsaPriKey.c_str(), info.sDataEncKey.c_str(), p.c_str());
                    break;
                } catch (ZqcException const& e) {
                    why = e.getMessage();
                }
            }
            if (rsa.getSize() == 0)
                return Fail(error, kRefused,
                            what + PassPhraseRefusal(passPhraseFile, phrases.list.size()) + (why.empty() ? "" : ": " + why));
            dataKey = Zqc::openDataKeyText(info.sDataEncKey.c_str(), rsa);
        }
        keyed->setKey(dataKey);
        cipher = std::move(keyed);
    } catch (ZqException const& e) {
        return Fail(error, kRefused, what + "its key cannot be opened: " + e.getMessage());
    }
    return 0;
}

}  // namespace dmhost

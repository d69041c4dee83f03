#include "tools/dmhost/DmHostKeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/base/YjError.h"
#include "platform/base/ZqUtf8.h"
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
        int const ready = WaitReadable(fd.Get());
        if (ready == 0) return FailStopped(error, StopSignal(), "Reading the pass phrases of " + file);
        if (ready < 0) return FailErrno(error, errno, cannot);
        ssize_t const n = ::read(fd.Get(), text.data() + size, text.size() - size);
        if (n == 0) break;
        if (n > 0)
            size += static_cast<size_t>(n);
        else if (errno != EAGAIN && errno != EINTR)
            return FailErrno(error, errno, cannot);
    }
    return 0;
}

// The whole file, refused when it is a folder or longer than the longest file taken.
int ReadFileText(std::string const& file, Secret& whole, size_t& size, HostError& error) {
    std::error_code ec;
    if (fs::is_directory(file, ec))
        return Fail(error, MMErr::kBadParameter, file + " is a folder, not a file of pass phrases");
    if (ReadWhole(file, whole.text, size, error) != 0) return -1;
    if (size > kMaxPassPhraseFileBytes)
        return Fail(error, MMErr::kBadParameter,
                    file + " is longer than " + std::to_string(kMaxPassPhraseFileBytes / 1024) +
                        " KiB: a file of pass phrases is taken only up to that size");
    return 0;
}

// The lines of the text as pass phrases: each as it stands but for a CR before its end; an
// empty line or one of only blanks is none.
void PassPhraseLines(std::string_view text, std::list<std::string>& out) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!Zqc::isBlankPassPhrase(line)) out.emplace_back(line);
        at = end + 1;
    }
}

std::string CodePoint(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// What a character is when it is a space or leaves no mark, which a user typing the pass
// phrase anew would not type around it; empty for any other.
std::string Unseen(char32_t c) {
    switch (c) {
        case U'\u00A0': return "a no-break space";
        case U'\u1680': return "an ogham space mark";
        case U'\u200B': return "a zero-width space";
        case U'\u200C': return "a zero-width non-joiner";
        case U'\u200D': return "a zero-width joiner";
        case U'\u2028': return "a line separator";
        case U'\u2029': return "a paragraph separator";
        case U'\u202F': return "a narrow no-break space";
        case U'\u205F': return "a mathematical space";
        case U'\u2060': return "a word joiner";
        case U'\u3000': return "an ideographic space";
        case U'\uFEFF': return "a zero-width no-break space";
        default: return c >= U'\u2000' && c <= U'\u200A' ? "a space" : "";
    }
}

// A character no key of a keyboard gives as itself (a tab aside).
bool Control(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

constexpr char kTypedAnewLacks[] = " (the pass phrase typed anew at a restore would lack ";
constexpr char kTypedAnewDiffers[] = " (the pass phrase typed anew at a restore would be other bytes)";

// Why the file's bytes are no text a user types as they stand: UTF-16 (with its byte-order mark,
// or a NUL byte beside every other byte), a NUL byte, or bytes that are not UTF-8. Empty when
// they are UTF-8 text.
std::string NotTypedText(std::string const& file, std::string_view bytes) {
    bool const marked = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    auto nulAt = [bytes](size_t half) {
        for (size_t i = half; i < bytes.size(); i += 2)
            if (bytes[i] != '\0') return false;
        return true;
    };
    bool const everyOther = bytes.size() >= 4 && bytes.size() % 2 == 0 && (nulAt(0) || nulAt(1));
    if (marked || everyOther)
        return file + " looks like UTF-16 text (" +
               (marked ? "it begins with a UTF-16 byte-order mark" : "a NUL byte stands beside every other byte") +
               "): save it as UTF-8" + kTypedAnewDiffers;
    if (size_t const nul = bytes.find('\0'); nul != std::string_view::npos)
        return "The pass phrase of " + file + " holds a NUL byte (byte " + std::to_string(nul + 1) +
               " of the file): take it out" + kTypedAnewLacks + "it)";
    char32_t c = 0;
    for (size_t at = 0; at < bytes.size();)
        if (!ZqUtf8Next(bytes.data(), bytes.size(), at, c))
            return "The pass phrase of " + file +
                   " is not UTF-8 text (as Latin-1 and other 8-bit code pages write it): save the file as UTF-8" +
                   kTypedAnewDiffers;
    return {};
}

// Refuses the pass phrase of a new archive file that a user typing it anew would not give as
// it stands (its file already found UTF-8 text).
int CheckNewPassPhrase(std::string const& file, std::string_view phrase, HostError& error) {
    std::string const of = "The pass phrase of " + file;
    if (phrase.starts_with(kByteOrderMark))
        return Fail(error, MMErr::kBadParameter,
                    of + " begins with a byte-order mark: save the file without one" + kTypedAnewLacks + "it)");
    if (kBlanks.find(phrase.front()) != std::string_view::npos || kBlanks.find(phrase.back()) != std::string_view::npos)
        return Fail(error, MMErr::kBadParameter, of + " begins or ends with blanks: take them out" + kTypedAnewLacks + "them)");
    char32_t first = 0;
    char32_t last = 0;
    for (size_t at = 0; at < phrase.size();) {
        char32_t c = 0;
        bool const starts = at == 0;
        if (!ZqUtf8Next(phrase.data(), phrase.size(), at, c))
            return Fail(error, MMErr::kBadParameter, of + " is not UTF-8 text");
        if (starts) first = c;
        last = c;
        if (Control(c))
            return Fail(error, MMErr::kBadParameter,
                        of + " holds a control character (" + CodePoint(c) + "): take it out" + kTypedAnewLacks + "it)");
    }
    for (auto const& [where, end] : {std::pair{"begins", first}, std::pair{"ends", last}})
        if (std::string const what = Unseen(end); !what.empty())
            return Fail(error, MMErr::kBadParameter,
                        of + " " + where + " with " + what + " (" + CodePoint(end) + "): take it out" + kTypedAnewLacks +
                            "it)");
    return 0;
}

}  // namespace

PassPhrases::~PassPhrases() {
    for (std::string& p : list) ZqWipe(p);
}

int ReadPassPhraseFile(std::string const& file, std::list<std::string>& out, HostError& error) {
    if (file.empty()) return 0;
    Secret whole;
    size_t size = 0;
    if (ReadFileText(file, whole, size, error) != 0) return -1;
    PassPhraseLines(std::string_view(whole.text.data(), size), out);
    return 0;
}

int ReadNewPassPhrase(std::string const& file, std::list<std::string>& out, HostError& error) {
    Secret whole;
    size_t size = 0;
    if (ReadFileText(file, whole, size, error) != 0) return -1;
    std::string_view const bytes(whole.text.data(), size);
    // The whole file first: UTF-16 would otherwise be split at the NUL beside each line end.
    if (std::string const why = NotTypedText(file, bytes); !why.empty())
        return Fail(error, MMErr::kBadParameter, why);
    PassPhraseLines(bytes, out);
    if (out.size() != 1)
        return Fail(error, MMErr::kBadParameter,
                    out.empty() ? PassPhraseRefusal(file, 0)
                                : file + " holds " + std::to_string(out.size()) +
                                      " pass phrases: an encrypted backup takes one");
    return CheckNewPassPhrase(file, out.front(), error);
}

std::vector<PassPhraseTry> PassPhraseTries(std::list<std::string> const& phrases) {
    std::vector<PassPhraseTry> tries;
    for (std::string const& p : phrases) {
        tries.push_back({p, false});
        std::string_view const cut = std::string_view(p).substr(0, p.find('\0'));
        if (cut.size() < p.size() && !Zqc::isBlankPassPhrase(cut)) tries.push_back({cut, true});
    }
    return tries;
}

std::string CutPassPhraseOpened(std::string const& file, uint32_t afId) {
    return "archive file " + std::to_string(afId) + " opened with the part before the NUL byte of a pass phrase of " +
           file + ", as builds before this one took the pass phrase; a backup now refuses such a file";
}

std::string TryingPassPhrases(std::string const& file) { return "Trying the pass phrases of " + file; }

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

int MakeArchiveFileKey(std::string_view passPhrase, ArchiveFileKey& key, HostError& error) {
    if (Zqc::isBlankPassPhrase(passPhrase))
        return Fail(error, MMErr::kBadParameter, "An encrypted backup needs a pass phrase of more than blanks");
    try {
        key.cipher.reset(Zqc::createCipher(kCipher));
        ZqcBucket const dataKey = Zqc::randomKey(key.cipher->getKeySize());
        ZqcBucket const rsa = Zqc::makeRSAKey(kRsaBits);
        Zqc::KeyTexts texts = Zqc::makeKeyTexts(dataKey, rsa, passPhrase);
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
                       HostError& error, Notice const& notice) {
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
            for (PassPhraseTry const& t : PassPhraseTries(phrases.list)) {
                // Each try takes a good part of a second: a file of many is no wait without end.
                if (int const stop = StopSignal(); stop != 0)
                    return FailStopped(error, stop, TryingPassPhrases(passPhraseFile));
                try {
                    rsa = Zqc::openRsaKeyText(info.sRsaPriKey.c_str(), info.sDataEncKey.c_str(), t.phrase);
                    if (t.cut && notice) notice(CutPassPhraseOpened(passPhraseFile, static_cast<uint32_t>(afId)));
                    break;
                } catch (ZqcException const& e) {
                    why = e.getMessage();
                }
            }
            if (int const stop = StopSignal(); stop != 0 && rsa.getSize() == 0)
                return FailStopped(error, stop, TryingPassPhrases(passPhraseFile));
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

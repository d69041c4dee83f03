#pragma once
// Keys of the archive files the example host encrypts. Each gets a data key of its own; an RSA
// key protected by the user's pass phrase guards it in the key texts the media keep, and the
// archive manager holds it under the network password for the mover. Pass phrases come from a
// file; neither they nor a key are shown, logged or written in clear.
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Zqc.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhost {

// Pass phrases as read from a file, wiped when they go.
struct PassPhrases {
    std::list<std::string> list;
    PassPhrases() = default;
    PassPhrases(PassPhrases const&) = delete;
    PassPhrases& operator=(PassPhrases const&) = delete;
    ~PassPhrases();
};

// The longest file of pass phrases taken.
inline constexpr size_t kMaxPassPhraseFileBytes = 64 * 1024;

// The pass phrases of the file, one a line as it stands (a CR before a line's end dropped,
// lines empty or of only blanks passed over), appended to out; nothing when file is empty. A
// folder, a file that cannot be read, or one longer than kMaxPassPhraseFileBytes (read no
// further) is refused. A pipe or fifo is waited for until its writer ends it, or a stop
// signal ends the wait.
int ReadPassPhraseFile(std::string const& file, std::list<std::string>& out, HostError& error);

// The one pass phrase of a new archive file, the line of the file (read as ReadPassPhraseFile
// reads it), refused unless the user typing it anew at a restore would give the same bytes: the
// file must be UTF-8 text without a NUL byte (UTF-16 is named as such), and the pass phrase
// must hold no control character and neither begin nor end with a blank, a byte-order mark or
// another space or invisible character.
int ReadNewPassPhrase(std::string const& file, std::list<std::string>& out, HostError& error);

// What a restore tries for the pass phrases of a file: each as it stands, and after one that
// holds a NUL byte the part before it (which builds before this one took for the pass phrase,
// so that what they wrote still opens), when that part is more than blanks.
struct PassPhraseTry {
    std::string_view phrase;
    bool cut = false;
};
std::vector<PassPhraseTry> PassPhraseTries(std::list<std::string> const& phrases);
// Said when the part before a NUL byte opened an archive file's key.
std::string CutPassPhraseOpened(std::string const& file, uint32_t afId);
// What a stop signal ends while the pass phrases of the file are tried.
std::string TryingPassPhrases(std::string const& file);

// Why an encrypted archive file's key stays shut with what the user gave: no file, a file that
// holds no pass phrase, or pass phrases none of which opens it.
std::string PassPhraseRefusal(std::string const& file, size_t phrases);

// Why a record that its encrypted archive file keeps encrypted, found in clear, is refused.
std::string ClearRecordRefusal(uint32_t afId);

// The key-wrap secret of the registry and the network password of the central server, made
// once for the platform home when missing; call under the backup set-up lock.
int SetUpKeySecrets(HostError& error);

// A new archive file's keys: its cipher, keyed, and the texts that keep the key.
struct ArchiveFileKey {
    std::unique_ptr<ZqcBlockCipher> cipher;
    std::string dataKeyText;  // the data key under the RSA key, wrapped
    std::string rsaKeyText;   // the RSA key under the pass phrase, wrapped
    std::string serverKeyText;  // the data key under the network password, wrapped
};
int MakeArchiveFileKey(std::string_view passPhrase, ArchiveFileKey& key, HostError& error);
// Hands the texts to the archive manager for the archive file, before its stream starts.
int StoreArchiveFileKey(int afId, ArchiveFileKey const& key, HostError& error);

// The keyed cipher of an archive file the archive manager holds as encrypted, its key opened
// with a pass phrase of the file (read whenever it is named, tried as PassPhraseTries gives
// them, a stop signal checked before each); null when the archive file is not encrypted.
// notice hears when only a part before a NUL byte opened it.
int OpenArchiveFileKey(int afId, std::string const& passPhraseFile, std::unique_ptr<ZqcBlockCipher>& cipher,
                       HostError& error, Notice const& notice = {});

}  // namespace dmhost

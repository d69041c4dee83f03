#pragma once
// Keys of the archive files the example host encrypts. Each gets a data key of its own; an RSA
// key protected by the user's pass phrase guards it in the key texts the media keep, and the
// archive manager holds it under the network password for the mover. Pass phrases come from a
// file; neither they nor a key are shown, logged or written in clear.
#include <cstddef>
#include <list>
#include <memory>
#include <string>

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

// Refuses the pass phrase of a new archive file that has blanks before or after it, or a
// byte-order mark before it: the user typing it anew at a restore would give another one.
int CheckNewPassPhrase(std::string const& file, std::string const& phrase, HostError& error);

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
int MakeArchiveFileKey(std::string const& passPhrase, ArchiveFileKey& key, HostError& error);
// Hands the texts to the archive manager for the archive file, before its stream starts.
int StoreArchiveFileKey(int afId, ArchiveFileKey const& key, HostError& error);

// The keyed cipher of an archive file the archive manager holds as encrypted, its key opened
// with a pass phrase of the file (read whenever it is named); null when the archive file is
// not encrypted.
int OpenArchiveFileKey(int afId, std::string const& passPhraseFile, std::unique_ptr<ZqcBlockCipher>& cipher,
                       HostError& error);

}  // namespace dmhost

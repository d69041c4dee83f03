// CDRRestoreUtil: a cipher for each encrypted archive file from the catalogued key texts, the pass-phrase prompts, the key XML and the media password.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "platform/crypto/Zqc.h"
#include "tests/DR/DRDatabaseFixture.h"
#include "tests/support/DrKeyFixture.h"
#include "tests/support/FileBytes.h"

namespace {

using drkeys::Kind;

// The utility with what the tests set and look at.
class Util final : public CDRRestoreUtil {
public:
    explicit Util(CDRDatabase* db) : CDRRestoreUtil(db) {}
    using CDRRestoreUtil::m_bASRRestore;
    using CDRRestoreUtil::m_lstPassPhrases;
    using CDRRestoreUtil::m_mapAFileCiphers;
    using CDRRestoreUtil::m_nAFileId;
    using CDRRestoreUtil::m_szOML;
    // The keys of the cipher map name the archive files to prepare, so a null entry is a request.
    // With several ids set here, m_nAFileId can stay unset.
    void Select(std::vector<uint64_t> const& ids) {
        for (uint64_t id : ids) m_mapAFileCiphers[id] = nullptr;
    }
};

// The user: answers pass-phrase questions (kind 3) and retry questions (kind 4) in turn; an
// exhausted script refuses. Every question is recorded.
struct User {
    std::deque<std::pair<int, std::string>> script;  // kind and answer ("" = refuse, for kind 4 "y" = yes)
    // Filled before an answer is chosen, so it also holds refused questions and plain messages
    // that need no answer.
    std::vector<std::pair<int, std::string>> shown;

    // Works as the display callback: ctx carries the User, and text goes both ways, bringing the
    // question in and taking the typed pass phrase out. The return value is the user's yes or no.
    static bool Answer(std::string& text, int kind, void* ctx) {
        auto* u = static_cast<User*>(ctx);
        u->shown.emplace_back(kind, text);
        // Messages of other kinds are accepted without using up the script, so a script lists only
        // pass-phrase and retry answers.
        if (kind != DrDisplay::kAskPassPhrase && kind != DrDisplay::kPassPhraseFailed) return true;
        // A question out of turn is refused and its script entry stays, which a test sees as a
        // script that is not empty at the end. From the 51st recorded call on every question is
        // refused, so a caller that goes on asking gets no more answers.
        if (u->shown.size() > 50 || u->script.empty() || u->script.front().first != kind) return false;
        std::string answer = u->script.front().second;
        // Popped before the check for a refusal, so a scripted "" is used up like a real answer.
        u->script.pop_front();
        if (answer.empty()) return false;
        // Only the pass-phrase question gets text back; the "y" of a retry question means just the
        // return value true.
        if (kind == DrDisplay::kAskPassPhrase) text = answer;
        return true;
    }
    // The order is the order of the calls, so comparing it with a list checks both the sequence
    // and the number of questions.
    std::vector<int> Kinds() const {
        std::vector<int> k;
        for (auto const& s : shown) k.push_back(s.first);
        return k;
    }
};

// Holds the utility under test over the fixture's database. AddAFile and AddEncrypted are public
// because the case lambdas call them through a CDRRestoreCryptoTest reference, where protected
// members of this class would not be accessible from a derived test's body.
class CDRRestoreCryptoTest : public drdbtest::DRDatabaseTest {
public:
    using DRDatabaseTest::AddAFile;

protected:
    // The base comes first, since the utility takes the address of m_db and its log goes to a path
    // from PathIn. Tests with a case table call TearDown and SetUp themselves, so cases can use
    // the same archive file ids again.
    void SetUp() override {
        drdbtest::DRDatabaseTest::SetUp();
        drkeys::ConfigureKeys();
        // A static flag outlives the utility. Left set by an earlier test, it would keep the
        // missing-key message from being shown in a later one.
        CDRRestoreUtil::m_bErrorThrownToUser = false;
        m_util = std::make_unique<Util>(&m_db);
        m_util->SetLogFileName(PathIn("dr.log").c_str());
    }
    // The utility goes before the base is torn down because it was given a pointer to the
    // database.
    void TearDown() override {
        m_util.reset();
        drdbtest::DRDatabaseTest::TearDown();
    }
public:
    // Catalogues an archive file whose data key is made from the id.
    void AddEncrypted(uint32_t id, Kind kind, uint32_t passPhraseTypeOverride = 99,
                      int32_t encryptionType = Zqc::CIPHER_AES_256) {
        auto rec = drdbtest::AFile(id, 1, 4242);
        std::strcpy(rec->clientName, "client7");
        // This is 2023-11-14 22:13:20 in UTC, the time the pass-phrase question must show, next to
        // the client name and the job id 4242 set above.
        rec->backupTime = 1700000000;
        drkeys::KeyTexts t = drkeys::Texts(kind, DataKey(id));
        // Changed after the texts are made, so an unusual cipher number still comes with intact
        // key texts.
        t.encryptionType = encryptionType;
        // 99 stands for "keep the type that belongs to the kind". It can't be 0, as 0 is itself an
        // override that a test passes.
        if (passPhraseTypeOverride != 99) t.passPhraseType = passPhraseTypeOverride;
        drkeys::PutTexts(*rec, t);
        AddAFile(std::move(rec));
    }
    // Both the catalogued texts and the expected cipher key come from here: id 1 uses Key(41), id
    // 2 uses Key(42). A cipher filed under the wrong id therefore shows up when the keys are
    // compared.
    static ZqcBucket DataKey(uint32_t id) { return afkeys::Key(id + 40); }

protected:
    // Only the address of the user is handed over, so the user must live through every call that
    // may ask something.
    void Listen(User& user) { m_util->SetDisplayCB(&User::Answer, &user); }
    std::string Log() const { return zqtest::FileText(PathIn("dr.log")); }
    void ExpectCipher(uint64_t id) {
        SCOPED_TRACE("archive file " + std::to_string(id));
        // The subscript adds a null entry when the id is absent, so a cipher that was not prepared
        // ends at the assertion below and not in a bad access.
        ZqcBlockCipher* c = m_util->m_mapAFileCiphers[id];
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->getType(), Zqc::CIPHER_AES_256);
        EXPECT_TRUE(c->key() == DataKey(static_cast<uint32_t>(id)));
        // The log is searched for the literal text, odd spelling included; the number in the first
        // brackets is the cipher type.
        EXPECT_NE(Log().find("Set ciphter type [3] in map for AfileID [" + std::to_string(id) + "]"), std::string::npos);
    }
    // Looks for the secrets belonging to each id's data key, and for the wrong pass phrase too:
    // what a user mistypes must not reach the log either.
    void ExpectNoSecretLogged(std::vector<uint32_t> const& ids) {
        std::string log = Log();
        for (uint32_t id : ids)
            for (std::string const& s : drkeys::Secrets(DataKey(id)))
                EXPECT_EQ(log.find(s), std::string::npos) << "secret in the log: " << s;
        EXPECT_EQ(log.find(drkeys::kWrongPassPhrase), std::string::npos);
    }
    bool Has(char const* text) const { return Log().find(text) != std::string::npos; }

    std::unique_ptr<Util> m_util;
};

constexpr int kAsk = DrDisplay::kAskPassPhrase;
constexpr int kRetry = DrDisplay::kPassPhraseFailed;

TEST_F(CDRRestoreCryptoTest, EachKeyKindPreparesACipherWithItsDataKey) {
    struct Case {
        char const* what;
        Kind kind;
        std::vector<std::string> cached;
        std::deque<std::pair<int, std::string>> script;
        std::vector<int> questions;
        char const* logged;
    } const cases[] = {
        {"built-in pass phrase", Kind::BuiltIn, {}, {}, {}, "AFileId [1] is encrypted."},
        {"data key without RSA", Kind::Plain, {}, {}, {}, "AFileId [1] is encrypted."},
        {"cached pass phrase", Kind::User, {drkeys::kWrongPassPhrase, drkeys::kUserPassPhrase}, {}, {},
         "Pass Phrase found in cache."},
        {"typed, wrong then right",
         Kind::User,
         {},
         {{kAsk, drkeys::kWrongPassPhrase}, {kRetry, "y"}, {kAsk, drkeys::kUserPassPhrase}},
         {kAsk, kRetry, kAsk},
         "Successfully validated user-supplied pass-phrase."},
        {"XML key record", Kind::Xml, {}, {}, {}, "AFileId [1] is encrypted."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp once, so each round, the first included, tears down
        // before it sets up. The framework's own TearDown then closes the last round.
        TearDown();
        SetUp();
        // Two archive files under the same keys and one plain: one question at most.
        AddEncrypted(1, c.kind);
        AddEncrypted(2, c.kind);
        AddAFile(drdbtest::AFile(3));
        // The cached case puts the wrong phrase first, so the search has to go on past an entry
        // that does not fit.
        for (auto const& p : c.cached) m_util->SetPassPhrase(p);
        User user;
        user.script = c.script;
        Listen(user);
        m_util->Select({1, 2, 3});
        ASSERT_TRUE(m_util->checkAndPrepareForEncryptedData());
        ExpectCipher(1);
        ExpectCipher(2);
        // A plain file keeps its null entry and does not make the preparation fail; null after a
        // successful run means "not encrypted".
        EXPECT_EQ(m_util->m_mapAFileCiphers[3], nullptr);
        EXPECT_TRUE(Has("AFileId [3] is not encrypted."));
        // The typed case expects ask, retry, ask for both files together: the phrase accepted for
        // one file must serve the other without a new question.
        EXPECT_EQ(user.Kinds(), c.questions);
        EXPECT_TRUE(user.script.empty());
        EXPECT_TRUE(Has(c.logged));
        if (c.kind == Kind::User) {
            EXPECT_TRUE(Has("Pass Phrase will be required from user if not cached."));
            // The phrase that worked must be last in the list, whether it was cached beforehand or
            // has just been typed.
            EXPECT_EQ(m_util->m_lstPassPhrases.back(), drkeys::kUserPassPhrase);
        }
        if (!c.questions.empty()) {
            EXPECT_EQ(user.shown[0].second,
                      "Data from media may be pass phrase encrypted.Enter Pass Phrase for Client - client7, Job Id - "
                      "4242, Bkp Time - 2023-11-14 22:13:20");
        }
        ExpectNoSecretLogged({1, 2});
    }
}

// Preparing the same id twice must leave one map entry with a working cipher, not fail or add
// another.
TEST_F(CDRRestoreCryptoTest, SingleArchiveFileReplacesItsEarlierCipher) {
    AddEncrypted(5, Kind::BuiltIn);
    m_util->m_nAFileId = 5;
    ASSERT_TRUE(m_util->checkAndPrepareForEncryptedData());
    ZqcBlockCipher* first = m_util->m_mapAFileCiphers[5];
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(m_util->checkAndPrepareForEncryptedData());
    ExpectCipher(5);
    EXPECT_EQ(m_util->m_mapAFileCiphers.size(), 1u);
}

// After the last refusal exactly one closing message of kind kRequest is expected. The script
// needs no entry for it, because User accepts messages of that kind without an answer.
TEST_F(CDRRestoreCryptoTest, RefusedPassPhraseEndsThePreparationOnce) {
    struct Case {
        char const* what;
        bool callback;
        std::deque<std::pair<int, std::string>> script;
        std::vector<int> questions;
    } const cases[] = {
        {"no display callback", false, {}, {}},
        {"question refused", true, {{kAsk, ""}}, {kAsk, DrDisplay::kRequest}},
        {"wrong, then no retry", true, {{kAsk, drkeys::kWrongPassPhrase}, {kRetry, ""}}, {kAsk, kRetry, DrDisplay::kRequest}},
        {"wrong twice, then no retry",
         true,
         {{kAsk, drkeys::kWrongPassPhrase}, {kRetry, "y"}, {kAsk, "guess"}, {kRetry, ""}},
         {kAsk, kRetry, kAsk, kRetry, DrDisplay::kRequest}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        AddEncrypted(1, Kind::User);
        User user;
        user.script = c.script;
        // Without a callback nothing can be asked, and the preparation must fail in the same way
        // as after a refusal.
        if (c.callback) Listen(user);
        m_util->m_nAFileId = 1;
        EXPECT_FALSE(m_util->checkAndPrepareForEncryptedData());
        EXPECT_EQ(user.Kinds(), c.questions);
        // The guard is needed because nothing is recorded without a callback, and back() on an
        // empty vector is undefined.
        if (c.callback) {
            EXPECT_EQ(user.shown.back().second, "We're sorry. Data cannot be recovered without a valid pass-phrase.");
        }
        EXPECT_TRUE(Has("User failed to provide a pass-phrase."));
        EXPECT_EQ(m_util->m_mapAFileCiphers[1], nullptr);
        // Wrong phrases must not stay in the cache, where a later file would try them again.
        EXPECT_TRUE(m_util->m_lstPassPhrases.empty());
        ExpectNoSecretLogged({1});
    }
}

TEST_F(CDRRestoreCryptoTest, PreparationFailsClearly) {
    struct Case {
        char const* what;
        // Each case damages its own part of the setup, so the table holds functions that run on
        // the fresh fixture just before the preparation.
        std::function<void(CDRRestoreCryptoTest&)> make;
        char const* logged;
    } const cases[] = {
        {"user's key with pass-phrase type 0",
         [](CDRRestoreCryptoTest& t) { t.AddEncrypted(1, Kind::User, 0); }, "Exception!! Could not decrypt keys."},
        {"no cipher for the encryption type",
         [](CDRRestoreCryptoTest& t) { t.AddEncrypted(1, Kind::BuiltIn, 99, 9); },
         "No cipher for encryption type [9] of AFileId [1]."},
        {"archive file not catalogued", [](CDRRestoreCryptoTest&) {},
         "Failed to get AFileId [1] info from database. Error:[101]"},
        {"damaged data-key text",
         [](CDRRestoreCryptoTest& t) {
             auto rec = drdbtest::AFile(1);
             drkeys::PutTexts(*rec, drkeys::Texts(Kind::BuiltIn, DataKey(1)));
             // One changed character leaves length and terminator alone, so the text passes as a
             // field and fails only at decryption.
             rec->dataEncKey[3] = 'Q';
             t.AddAFile(std::move(rec));
         },
         "Exception!! Could not decrypt keys."},
        {"unterminated RSA-key text",
         [](CDRRestoreCryptoTest& t) {
             auto rec = drdbtest::AFile(1);
             drkeys::PutTexts(*rec, drkeys::Texts(Kind::BuiltIn, DataKey(1)));
             // Fills the field to its last byte, leaving no terminating zero. The expected log
             // line differs from the decryption failure: this damage is caught as a malformed
             // field.
             std::memset(rec->rsaPriKey, 'A', sizeof rec->rsaPriKey);
             t.AddAFile(std::move(rec));
         },
         "Key texts of AFileId [1] in the catalogue are damaged."},
        {"built-in pass phrase not configured",
         [](CDRRestoreCryptoTest& t) {
             t.AddEncrypted(1, Kind::Xml);
             // The order counts: the key texts are made while the pass phrase is still configured,
             // and the setting changes afterwards. A failing assertion leaves only this lambda,
             // not the test.
             ASSERT_NE(ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kBuiltInPassPhraseName, ""), 0);
         },
         "Exception!! Could not decrypt keys."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.make(*this);
        // The script is empty, so a question would be recorded and refused. The empty record below
        // shows that these failures are reported in the log without bothering the user.
        User user;
        Listen(user);
        m_util->m_nAFileId = 1;
        EXPECT_FALSE(m_util->checkAndPrepareForEncryptedData());
        EXPECT_TRUE(Has(c.logged)) << Log();
        EXPECT_TRUE(user.shown.empty());
        EXPECT_EQ(m_util->m_mapAFileCiphers[1], nullptr);
    }
    TearDown();
    SetUp();
    // Here neither m_nAFileId nor the cipher map names an archive file, so there is nothing to
    // prepare, and that counts as a failure.
    EXPECT_FALSE(m_util->checkAndPrepareForEncryptedData());
    EXPECT_TRUE(Has("Archive File Id not set."));
}

TEST_F(CDRRestoreCryptoTest, MissingDataKeyIsShownOncePerProcess) {
    for (uint32_t id : {1u, 2u}) {
        auto rec = drdbtest::AFile(id);
        // An encryption type without key texts makes the record count as encrypted with its key
        // missing.
        rec->encryptionType = Zqc::CIPHER_AES_256;
        AddAFile(std::move(rec));
    }
    User user;
    Listen(user);
    for (uint64_t id : {1u, 2u}) {
        // Drops the entry of the previous round, so that this run concerns the new id alone.
        m_util->m_mapAFileCiphers.clear();
        m_util->m_nAFileId = id;
        EXPECT_FALSE(m_util->checkAndPrepareForEncryptedData());
    }
    // A second utility shows that the "already shown" state belongs to the class: three
    // preparations fail, yet one message is displayed.
    Util other(&m_db);
    other.SetDisplayCB(&User::Answer, &user);
    other.m_nAFileId = 1;
    EXPECT_FALSE(other.checkAndPrepareForEncryptedData());
    ASSERT_EQ(user.Kinds(), std::vector<int>{DrDisplay::kErrorOnce});
    EXPECT_EQ(user.shown[0].second,
              "Encryption key was not stored on the media for AFileId [1].Client property 'Data Encryption' was set "
              "to 'No Access' for Spoolview.");
    // Only the display is limited to once; the log still names the second archive file.
    EXPECT_TRUE(Has("Encryption key was not stored on the media for AFileId [2]."));
}

TEST_F(CDRRestoreCryptoTest, AsrRestoreLeavesEncryptionAlone) {
    AddEncrypted(1, Kind::User);
    m_util->m_bASRRestore = true;
    m_util->m_nAFileId = 1;
    User user;
    Listen(user);
    EXPECT_TRUE(m_util->checkAndPrepareForEncryptedData());
    // Checked with empty(), since looking up id 1 by subscript would itself add an entry. The
    // record is of the kind that otherwise asks for a pass phrase, so silence here is due to the
    // ASR flag.
    EXPECT_TRUE(m_util->m_mapAFileCiphers.empty());
    EXPECT_TRUE(user.shown.empty());
    EXPECT_TRUE(Has("For ASR restores the encryption is off."));
}

// Key XML that must fail, and what the log says of it.
struct BadXml {
    char const* what;
    std::string xml;
    char const* logged;
};

TEST_F(CDRRestoreCryptoTest, KeyXmlThatIsNotExactlyOneUsableRecordFails) {
    std::string const one = drkeys::KeyInfoElement();
    // Each entity repeats the one before ten times: 10, 100, 1000, then 10,000 characters for d,
    // from a few hundred bytes of XML. The parser must refuse it.
    std::string const bomb = "<!DOCTYPE k [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                             "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                             "<k><RSAPriKeyInfo KeyProviderType=\"&d;\"/></k>";
    std::string withEntity = one;
    // 19 is the length of KeyProviderType="1" with its quotes. Expanded, &p; would give 1 again
    // and a usable record, so the case fails only if the DTD is refused.
    withEntity.replace(withEntity.find("KeyProviderType=\"1\""), 19, "KeyProviderType=\"&p;\"");
    std::string garbledPriKey = one;
    // The opening PriKey=" has 8 characters, so +10 hits the third character of the value.
    // Flipping its lowest bit turns a 4 into a 5, for example, and leaves the XML itself well
    // formed.
    garbledPriKey[garbledPriKey.find("PriKey=\"") + 10] ^= 0x01;
    // The expected text tells how far the XML got: "DOM Document" for parsing, "Root nodes" for
    // the count of key records, "KeyProvider" for the provider check. The bare "Caught exception"
    // is also the start of the provider message, so it proves only that some exception was caught.
    BadXml const cases[] = {
        {"two key records", drkeys::KeyXml("1", 2), "Inappropriate number [2] of Root nodes in XML"},
        {"no key record", "<KeyInfo/>", "Inappropriate number [0] of Root nodes in XML"},
        {"another key provider", drkeys::KeyXml("2"),
         "Caught exception KeyProvider not 1 User Defined Encryption Not supported"},
        {"no key provider", "<KeyInfo><RSAPriKeyInfo MasterKeyId=\"00\" PriKey=\"00\"/></KeyInfo>",
         "Caught exception KeyProvider not 1 User Defined Encryption Not supported"},
        {"not XML", "RSAPriKeyInfo", "Failed to get DOM Document from XML"},
        {"empty", "", "Failed to get DOM Document from XML"},
        {"cut short", drkeys::KeyXml().substr(0, 200), "Failed to get DOM Document from XML"},
        {"internal DTD entity", "<!DOCTYPE KeyInfo [<!ENTITY p \"1\">]><KeyInfo>" + withEntity + "</KeyInfo>",
         "Failed to get DOM Document from XML"},
        {"external DTD", "<!DOCTYPE KeyInfo SYSTEM \"" + PathIn("keys.dtd") + "\"><KeyInfo>" + one + "</KeyInfo>",
         "Failed to get DOM Document from XML"},
        {"external DTD over the network", "<!DOCTYPE KeyInfo SYSTEM \"http://127.0.0.1:9/k.dtd\"><KeyInfo/>",
         "Failed to get DOM Document from XML"},
        {"entity expansion", bomb, "Failed to get DOM Document from XML"},
        {"bytes that are not UTF-8", "<KeyInfo a=\"\xff\xfe\"/>", "Failed to get DOM Document from XML"},
        {"master key not hexadecimal",
         "<KeyInfo><RSAPriKeyInfo KeyProviderType=\"1\" MasterKeyId=\"XYZ1\" PriKey=\"00\"/></KeyInfo>",
         "Caught exception"},
        {"garbled RSA key", "<KeyInfo>" + garbledPriKey + "</KeyInfo>", "Caught exception"},
    };
    // The DTD file really exists, so the external DTD case cannot fail merely because the file is
    // missing.
    FILE* dtd = std::fopen(PathIn("keys.dtd").c_str(), "w");
    ASSERT_NE(dtd, nullptr);
    std::fputs("<!ENTITY p \"1\">", dtd);
    std::fclose(dtd);
    uint32_t id = 0;
    for (BadXml const& c : cases) {
        SCOPED_TRACE(c.what);
        // The database and the log are kept across these cases, so each one needs an id of its
        // own.
        ++id;
        AddEncrypted(id, Kind::Xml);
        auto rec = drdbtest::AFile(id);
        ASSERT_EQ(m_db.GetAFileMetaDataInfo(id, rec.get()), 0);
        std::memset(rec->rsaPriKey, 0, sizeof rec->rsaPriKey);
        // At most size - 1 bytes are copied into the zeroed field, so a terminator remains and the
        // text reaches the XML reader instead of being refused as unterminated.
        std::memcpy(rec->rsaPriKey, c.xml.data(), std::min(c.xml.size(), sizeof rec->rsaPriKey - 1));
        // Several cases expect the same message. Searching from the old end of the log keeps an
        // earlier case's line from satisfying this one.
        size_t const from = Log().size();
        ZqcBucket dataKey;
        ZqcBucket rsaKey;
        EXPECT_FALSE(m_util->retriveEncryptionKeys(rec.get(), dataKey, rsaKey));
        EXPECT_NE(Log().find(c.logged, from), std::string::npos) << Log().substr(from);
        // A failed read must not leave a partial data key with the caller.
        EXPECT_EQ(dataKey.getSize(), 0u);
        // Through the preparation, too.
        ASSERT_EQ(m_db.UpdateAFileMetaData(rec.get()), 0);
        m_util->m_mapAFileCiphers.clear();
        m_util->m_nAFileId = id;
        size_t const again = Log().size();
        EXPECT_FALSE(m_util->checkAndPrepareForEncryptedData());
        // The preparation adds its general message whatever the XML reader's own reason was.
        EXPECT_NE(Log().find("Exception!! Could not decrypt keys.", again), std::string::npos);
    }
}

TEST_F(CDRRestoreCryptoTest, KeyXmlReaderTakesOnlyPassPhraseTypeTwo) {
    AddEncrypted(1, Kind::Xml);
    auto rec = drdbtest::AFile(1);
    ASSERT_EQ(m_db.GetAFileMetaDataInfo(1, rec.get()), 0);
    ZqcBucket dataKey;
    ZqcBucket rsaKey;
    ASSERT_TRUE(m_util->retriveEncryptionKeys(rec.get(), dataKey, rsaKey));
    EXPECT_TRUE(dataKey == DataKey(1));
    EXPECT_TRUE(rsaKey == drkeys::RsaKey());

    rec->passPhraseType = 3;
    std::string before = Log();
    EXPECT_FALSE(m_util->retriveEncryptionKeys(rec.get(), dataKey, rsaKey));
    // Type 3 is turned down without a word in the log, while type 1 below is refused with a
    // message.
    EXPECT_EQ(Log(), before);
    rec->passPhraseType = 1;
    EXPECT_FALSE(m_util->retriveEncryptionKeys(rec.get(), dataKey, rsaKey));
    EXPECT_TRUE(Has("Passphrase != 2 Encryptiopn not supported"));
    // Full to its last byte, no terminator: refused without reading past the field.
    rec->passPhraseType = 2;
    // The type is back at 2, so the missing terminator is the only reason left for the refusal.
    std::memset(rec->rsaPriKey, ' ', sizeof rec->rsaPriKey);
    EXPECT_FALSE(m_util->retriveEncryptionKeys(rec.get(), dataKey, rsaKey));
    EXPECT_TRUE(Has("Key texts of AFileId [1] in the catalogue are damaged."));
    ExpectNoSecretLogged({1});
}

// The password from the media label is given to the callback, whose answer becomes the result.
// "Murk" is passed on as "Murk*ardmesh-77", while "Murky" goes through unchanged: the whole
// password has to match, not its beginning.
TEST_F(CDRRestoreCryptoTest, MediaPasswordIsHandedToTheCallback) {
    struct Case {
        char const* password;
        char const* ardmesh;
        bool answer;
        char const* shown;
    } const cases[] = {
        {"Murk", "ardmesh-77", true, "Murk*ardmesh-77"},
        {"Murky", "ardmesh-77", true, "Murky"},
        {"s3cret", "ardmesh-77", false, "s3cret"},
        {"", "", true, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.password);
        TearDown();
        SetUp();
        // Both values are written straight into the label buffer at the offsets of their fields,
        // the place VerifyPassword takes them from.
        std::strcpy(m_util->m_szOML + zqlabel::Place(zqlabel::Field::DRPassword).offset, c.password);
        std::strcpy(m_util->m_szOML + zqlabel::Place(zqlabel::Field::MMSArdmeshId).offset, c.ardmesh);
        struct Seen {
            std::vector<std::pair<int, std::string>> shown;
            bool answer;
        } seen{{}, c.answer};
        m_util->SetDisplayCB(
            [](std::string& text, int kind, void* ctx) {
                // The lambda captures nothing, so the record and the scripted answer reach it
                // through the context pointer.
                auto* s = static_cast<Seen*>(ctx);
                s->shown.emplace_back(kind, text);
                return s->answer;
            },
            &seen);
        EXPECT_EQ(m_util->VerifyPassword(), c.answer);
        ASSERT_EQ(seen.shown.size(), 1u);
        EXPECT_EQ(seen.shown[0].first, DrDisplay::kVerifyPassword);
        EXPECT_EQ(seen.shown[0].second, c.shown);
        EXPECT_EQ(Has("Failed to verify password"), !c.answer);
        // An empty search text is found at position 0 of any log and would fail the check, so a
        // control character is looked for instead.
        EXPECT_EQ(Log().find(c.password[0] ? c.password : "\x01"), std::string::npos);
    }
    TearDown();
    SetUp();
    // With no callback set the password counts as verified, unlike a pass phrase, where a missing
    // callback ends the preparation.
    EXPECT_TRUE(m_util->VerifyPassword());
}

}  // namespace
